#pragma once

#include <Vorn/Export.h>

namespace Vorn {
class Variant;
}
namespace Vorn::Db {
class Command;
}

namespace Vorn::Orm {

class Session;
namespace Model {
class Property;
}

/// A persistent member of an object. Once a member has been added to a command it must not
/// count as modified any more: the session's flush saves until no save writes anything.
class VORN_API IProperty {
public:
    virtual ~IProperty();
    /// Changed since it was loaded or written.
    virtual bool isModified() const = 0;
    /// Marks the member unchanged (or changed); not called by the library.
    virtual void setModified(bool modified) = 0;
    /// Sets the member from a column or snapshot value.
    virtual void load(const Vorn::Variant& value, Session* session) = 0;
    /// Adds the member's column and value to the command when it has to be written.
    virtual void addToCommand(Vorn::Db::Command& command, const Model::Property& property) = 0;
    virtual Vorn::Variant toVariant() const = 0;
};

} // namespace Vorn::Orm
