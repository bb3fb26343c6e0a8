/*
 * Gives every ORM test the same model. A define function per class registers it with its parent
 * and table, takes property offsets from a default-built probe and sets the database class name
 * and flags. defineAll registers the classes parent first. A process-wide list records each hook
 * call in order, so tests clear it before the steps they check.
 */
#pragma once
// The persistent classes the ORM tests share: Person (root's child, cachable), Employee (derived
// from Person) and Note (database triggers maintain its object row). Hooks are recorded in order.
#include <Vorn/Orm/Model/Model.h>
#include <Vorn/Orm/Object.h>
#include <Vorn/Orm/Value.h>

#include <string>
#include <vector>

namespace OrmTest {

inline std::vector<std::string>& hooks()
{
    // A function-local static, so one list is shared by every test in the run.
    static std::vector<std::string> list;
    return list;
}

class Recorded : public Vorn::Orm::Object {
protected:
    void onAfterConstruct() override { hooks().push_back("afterConstruct"); }
    void onBeforeDelete() override { hooks().push_back("beforeDelete"); }
    void onAfterDelete() override { hooks().push_back("afterDelete"); }
    void onBeforeSave() override { hooks().push_back("beforeSave"); }
    void onAfterSave() override { hooks().push_back("afterSave"); }
};

class Person : public Recorded {
public:
    Vorn::Orm::Value<std::string> name;
    Vorn::Orm::Value<int> age;

    static Vorn::Orm::Model::ModelClass& define(Vorn::Orm::Model::Model& model)
    {
        auto& c = model.addClass<Person>("Person", Vorn::Orm::Model::Model::rootClassName(), "tblPerson");
        // The probe only measures member offsets, which the model uses as property keys.
        Person probe;
        // length:40 matches NAME's VARCHAR(40) in the PostgreSQL schema.
        c.addProperty(probe.propertyOffset(probe.name), "name", "length:40");
        c.addProperty(probe.propertyOffset(probe.age), "age");
        c.setDbClassName("person");
        c.setCachable(true);
        return c;
    }
};

class Employee : public Person {
public:
    Vorn::Orm::Value<double> salary;

    static Vorn::Orm::Model::ModelClass& define(Vorn::Orm::Model::Model& model)
    {
        auto& c = model.addClass<Employee>("Employee", "Person", "tblEmployee");
        Employee probe;
        c.addProperty(probe.propertyOffset(probe.salary), "salary");
        c.setDbClassName("employee");
        c.setCachable(true);
        return c;
    }
};

class Note : public Recorded {
public:
    Vorn::Orm::Value<std::string> text;

    static Vorn::Orm::Model::ModelClass& define(Vorn::Orm::Model::Model& model)
    {
        auto& c = model.addClass<Note>("Note", Vorn::Orm::Model::Model::rootClassName(), "tblNote");
        Note probe;
        c.addProperty(probe.propertyOffset(probe.text), "text");
        c.setDbClassName("note");
        // With ORM triggers the session leaves id making and the object row to tblNote's triggers,
        // and erase by id is allowed.
        c.setOrmTriggers(true);
        return c;
    }
};

inline void defineAll(Vorn::Orm::Model::Model& model)
{
    // Person comes before Employee because a parent must already be in the model.
    Person::define(model);
    Employee::define(model);
    Note::define(model);
}

} // namespace OrmTest
