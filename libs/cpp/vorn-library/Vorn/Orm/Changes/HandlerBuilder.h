#pragma once

#include <Vorn/Events/Connection.h>
#include <Vorn/Export.h>
#include <Vorn/Orm/Changes/Change.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace Vorn::Events {
class IManager;
}
namespace Vorn::Orm::Model {
class Model;
class ModelClass;
} // namespace Vorn::Orm::Model

namespace Vorn::Orm::Changes {

/// One change handler per persistent class, attached to the model's change event.
class VORN_API HandlerBuilder {
public:
    using Handler = std::function<void(const Change&)>;

    explicit HandlerBuilder(const Model::Model& model);

    /// The handler of the class registered under that name in the model.
    HandlerBuilder& on(const std::string& className, Handler&& handler);
    /// Subscribes a copy of the handlers; the subscription lasts as long as the connection.
    Vorn::Events::Connection connect(Vorn::Events::IManager& events) const;

private:
    HandlerBuilder& on(const Model::ModelClass& modelClass, Handler&& handler);

    std::unordered_map<std::string, Handler> m_handlers;
    const Model::Model* m_model;
};

} // namespace Vorn::Orm::Changes
