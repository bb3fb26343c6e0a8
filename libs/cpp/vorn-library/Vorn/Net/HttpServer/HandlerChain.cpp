#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerChain.h>

namespace Vorn::Net::HttpServer {

HandlerChain& HandlerChain::add(std::shared_ptr<IHandler> handler)
{
    m_handlers.push_back(std::move(handler));
    return *this;
}

void HandlerChain::handle(Context& ctx)
{
    // The step lives on this frame: the context's next handler refers to it only while the
    // chain runs, and nothing may call it afterwards.
    const std::function<void()> outer = ctx.nextHandler();
    size_t index = 0;
    std::function<void()> step;
    step = [&] {
        if (index < m_handlers.size()) {
            ctx.setNext(step);
            IHandler& handler = *m_handlers[index++];
            handler.handle(ctx);
        } else {
            outer();
        }
    };
    step();
}

} // namespace Vorn::Net::HttpServer
