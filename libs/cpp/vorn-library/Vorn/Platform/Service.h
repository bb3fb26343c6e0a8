#pragma once

#include <Vorn/Export.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Json/Reader.h>
#include <Vorn/Platform/Params.h>
#include <Vorn/Platform/StartableServiceConfig.h>
#include <Vorn/Reflection/CallableReflection.h>
#include <Vorn/Variant.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Vorn::Platform {

class IPlugin;

/// A service on the bus: a reference, the names of the interfaces it fulfils, and a table of
/// named operations that take JSON text and return the reply envelope (a map in value form, or
/// a string holding the envelope text). Operations and interfaces are added while the service
/// is built, before it is handed to a plug-in; afterwards call() only reads the table, so any
/// number of threads may call at once.
class VORN_API Service {
public:
    using Handler = std::function<Variant(const std::string& params)>;

    Service();
    Service(const Service&) = default;
    Service& operator=(const Service&) = default;
    virtual ~Service();

    /// Runs the named operation (exact, case-sensitive name). An unknown name throws
    /// ServiceException "Unknown operation | <reference>.<operation>" whose error reference is
    /// the service's reference. The handler's exceptions pass out unchanged.
    virtual Variant call(const std::string& operation, const std::string& params);

    const std::string& reference() const { return m_reference; }
    void addInterface(const std::string& name);
    /// The interface names as a vector value (empty, never null, for a new service).
    Variant interfaces() const { return m_interfaces; }

    /// The plug-in holding the service; InvalidOperationException before it was added to one.
    IPlugin& plugin() const;
    void _onAddedToPlugin(IPlugin& plugin) { m_plugin = &plugin; }

    /// Registers a typed handler under the name (the first registration of a name wins):
    ///   void()                                    -> {"result":0}, params not read (but refused unless
    ///                                                empty or JSON, as checkUnreadParams says)
    ///   void(const Variant&)                      -> {"result":0}, params parsed
    ///   std::string()                             -> the returned JSON text as "data"
    ///   std::string(const Variant&)               -> the returned JSON text as "data"
    ///   Json::Object(const Variant&)              -> the object as "data"
    ///   StartableServiceConfig()                  -> its JSON form as "data"
    /// Parsed params: the JSON reader's value (an empty text is null); text the reader refuses is the
    /// caller's mistake (InvalidOperationException "Invalid parameters | error=...") before the handler runs.
    template <class F> void on(const std::string& name, F handler);
    /// Registers a handler whose parameters are read and checked against `params` first (Params):
    ///   void(const Params&)                       -> {"result":0}
    ///   std::string(const Params&)                -> the returned JSON text as "data"
    ///   Json::Object(const Params&)               -> the object as "data"
    template <class F> void on(const std::string& name, ParamList params, F handler);

    /// The params text as the JSON reader reads it, text it refuses answered as the caller's mistake.
    static Variant parseParams(const std::string& text);
    /// For an operation that reads no parameters: the params text must still be empty or one JSON value
    /// (what it holds is not read); other text is the caller's mistake, answered naming "params".
    static void checkUnreadParams(const std::string& text, const Operation& where);

    /// While open on a thread, the reply of an operation that answers with JSON text (a handler
    /// returning std::string, or resultSuccessJson given its text) stays that text: its envelope is
    /// written around it in place and take() hands it over, where call() returns null, instead of the
    /// text being copied into a value. A sender that writes the reply out opens one around call();
    /// a call that wants the value opens a closed one (`open` false) so that what it runs answers as
    /// ever. The innermost one open on the thread counts; it takes one reply.
    class VORN_API TextReply {
    public:
        explicit TextReply(bool open = true) noexcept;
        ~TextReply();
        TextReply(const TextReply&) = delete;
        TextReply& operator=(const TextReply&) = delete;

        /// The envelope's text, if the operation answered with text.
        std::optional<std::string> take() noexcept;

    private:
        friend class Service;
        TextReply* const m_previous;
        const bool m_open;
        /// How deep in service calls the operation whose reply it takes runs: a call that operation
        /// makes in turn answers as ever.
        const int m_depth;
        std::optional<std::string> m_text;
    };

    /// The names of the operations, in no particular order.
    std::vector<std::string> operationNames() const;
    /// The parameter list an operation declared (empty for one that takes none), or null for one that
    /// reads its parameters as it likes.
    const ParamList* operationParams(const std::string& operation) const;

protected:
    void setReference(const std::string& reference) { m_reference = reference; }
    /// Keeps the first handler of a name; a later one is dropped silently.
    void addOperation(const std::string& name, Handler&& handler);
    /// As above for a handler that reads its parameters against `params` itself (Params::read), for a
    /// service that must see the text first.
    void addOperation(const std::string& name, ParamList params, Handler&& handler);

    /// {"result":0}
    static Variant resultSuccess();
    /// {"result":0,"data":data}; "data" is present even when it is null.
    static Variant resultSuccess(const Variant& data);
    /// The text {"result":0,"data":<json>} as a string value; the payload is not checked.
    static Variant resultSuccessJson(const std::string& json);
    /// As above; while a TextReply is open on the thread the text itself becomes the reply (null is
    /// returned), counted as the reply's bytes (ReplyMeter).
    static Variant resultSuccessJson(std::string&& json);

private:
    template <class> static constexpr bool unsupportedHandler = false;

    std::unordered_map<std::string, Handler> m_operations;
    std::unordered_map<std::string, std::optional<ParamList>> m_operationParams;
    std::string m_reference;
    Variant m_interfaces;
    IPlugin* m_plugin = nullptr;
};

template <class F> void Service::on(const std::string& name, F handler)
{
    using Reflection = Vorn::Reflection::CallableReflection<F>;
    using Result = typename Reflection::Result;

    if constexpr (Reflection::arity == 0) {
        m_operationParams.try_emplace(name, ParamList());
        Operation where{m_reference, name, ""};
        if constexpr (std::is_void_v<Result>) {
            addOperation(name,
                         [handler = std::move(handler), where = std::move(where)](const std::string& params) mutable {
                             checkUnreadParams(params, where);
                             handler();
                             return resultSuccess();
                         });
        } else if constexpr (std::is_same_v<Result, std::string>) {
            addOperation(name,
                         [handler = std::move(handler), where = std::move(where)](const std::string& params) mutable {
                             checkUnreadParams(params, where);
                             return resultSuccessJson(handler());
                         });
        } else if constexpr (std::is_same_v<Result, StartableServiceConfig>) {
            addOperation(name,
                         [handler = std::move(handler), where = std::move(where)](const std::string& params) mutable {
                             checkUnreadParams(params, where);
                             return resultSuccessJson(handler().toJson());
                         });
        } else {
            static_assert(unsupportedHandler<F>, "unsupported result type of a service operation");
        }
    } else if constexpr (Reflection::arity == 1) {
        static_assert(std::is_same_v<std::remove_cvref_t<typename Reflection::template Argument<0>>, Variant>,
                      "a service operation takes its parameters as const Vorn::Variant&");
        if constexpr (std::is_void_v<Result>) {
            addOperation(name, [handler = std::move(handler)](const std::string& params) mutable {
                handler(parseParams(params));
                return resultSuccess();
            });
        } else if constexpr (std::is_same_v<Result, std::string>) {
            addOperation(name, [handler = std::move(handler)](const std::string& params) mutable {
                return resultSuccessJson(handler(parseParams(params)));
            });
        } else if constexpr (std::is_same_v<Result, Json::Object>) {
            addOperation(name, [handler = std::move(handler)](const std::string& params) mutable {
                return resultSuccessJson(handler(parseParams(params)).toJson());
            });
        } else {
            static_assert(unsupportedHandler<F>, "unsupported result type of a service operation");
        }
    } else {
        static_assert(unsupportedHandler<F>, "a service operation takes no parameter or one const Vorn::Variant&");
    }
}

template <class F> void Service::on(const std::string& name, ParamList params, F handler)
{
    using Reflection = Vorn::Reflection::CallableReflection<F>;
    using Result = typename Reflection::Result;
    static_assert(Reflection::arity == 1 &&
                      std::is_same_v<std::remove_cvref_t<typename Reflection::template Argument<0>>, Params>,
                  "an operation with a parameter list takes its parameters as const Vorn::Platform::Params&");
    auto read = [list = std::make_shared<const ParamList>(params), where = Operation{m_reference, name, ""}](
                    const std::string& text) { return Params::parse(*list, text, where); };
    if constexpr (std::is_void_v<Result>) {
        addOperation(name, std::move(params),
                     [handler = std::move(handler), read = std::move(read)](const std::string& text) mutable {
                         handler(read(text));
                         return resultSuccess();
                     });
    } else if constexpr (std::is_same_v<Result, std::string>) {
        addOperation(name, std::move(params),
                     [handler = std::move(handler), read = std::move(read)](const std::string& text) mutable {
                         return resultSuccessJson(handler(read(text)));
                     });
    } else if constexpr (std::is_same_v<Result, Json::Object>) {
        addOperation(name, std::move(params),
                     [handler = std::move(handler), read = std::move(read)](const std::string& text) mutable {
                         return resultSuccessJson(handler(read(text)).toJson());
                     });
    } else {
        static_assert(unsupportedHandler<F>, "unsupported result type of a service operation");
    }
}

} // namespace Vorn::Platform
