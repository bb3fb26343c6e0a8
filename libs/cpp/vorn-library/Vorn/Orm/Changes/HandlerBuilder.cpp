/*
 * Collects one handler per database class name, checked against the model, and then subscribes
 * them to the model's change event. connect copies the handler map into the callback, so handlers
 * added with on after connect never reach that subscription. Each event is split by database
 * class, and each change goes to its class's handler in list order. Classes without a handler are
 * skipped.
 */
#include <Vorn/Events/IManager.h>
#include <Vorn/Format.h>
#include <Vorn/Orm/Changes/EventObjectsChanged.h>
#include <Vorn/Orm/Changes/HandlerBuilder.h>
#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/Model.h>

namespace Vorn::Orm::Changes {

HandlerBuilder::HandlerBuilder(const Model::Model& model) : m_model(&model) {}

HandlerBuilder& HandlerBuilder::on(const std::string& className, Handler&& handler)
{
    return on(m_model->getClassOrThrow(className), std::move(handler));
}

HandlerBuilder& HandlerBuilder::on(const Model::ModelClass& modelClass, Handler&& handler)
{
    // Handlers are keyed by database class name, so a class without one could never be matched
    // against events.
    if (modelClass.dbClassName().empty())
        throw Exception(Vorn::format("HandlerBuilder: Class cannot be used because it has no DB class set. | class=%s",
                                     modelClass.name().c_str()));
    // A second handler for the same database class is refused, not replaced.
    if (m_handlers.count(modelClass.dbClassName()) != 0)
        throw Exception(Vorn::format("HandlerBuilder: Handler is already set. | class=%s", modelClass.name().c_str()));
    m_handlers.emplace(modelClass.dbClassName(), std::move(handler));
    return *this;
}

Vorn::Events::Connection HandlerBuilder::connect(Vorn::Events::IManager& events) const
{
    const std::string eventName = EventObjectsChanged::name(m_model->name());
    return events.on<Vorn::Events::Event>(
        eventName,
        [handlers = m_handlers, eventName](const Vorn::Events::Event& event) {
            const auto* changed = dynamic_cast<const EventObjectsChanged*>(&event);
            if (changed == nullptr)
                throw GenericException(Vorn::format("Invalid event type | event=%s", eventName.c_str()));
            for (const auto& [dbClass, changes] : changed->changes()) {
                auto handler = handlers.find(dbClass);
                if (handler == handlers.end())
                    continue;
                for (const Change& change : changes)
                    handler->second(change);
            }
        },
        Vorn::Events::IManager::Back);
}

} // namespace Vorn::Orm::Changes
