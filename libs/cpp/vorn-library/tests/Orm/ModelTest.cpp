/*
 * Exercises the ORM model's class registry. Classes are added under a parent, and that placement
 * fixes their children, inheritance chain, SQL join and column list. Properties are registered by
 * byte offset and carry parsed attributes. A class must be added after its parent, and database
 * class names are checked for uniqueness when the model is marked configured. Errors are compared
 * through messageOf, so these tests pin the exact message text.
 */
#include "OrmTestModel.h"
#include "support/TestSupport.h"

#include <Vorn/Orm/Exception.h>
#include <Vorn/Orm/Model/Model.h>

#include <gtest/gtest.h>

using Vorn::Orm::Model::Model;
using Vorn::Orm::Model::ModelClass;

// With B under A under the root, including the object table (true) gives a three-table join;
// otherwise the join starts at A's table. Aliases t0, t1, t2 follow the chain order, and each
// table is joined on id to the previous one.
TEST(OrmModel, ChainsDescendantsAndJoins)
{
    Model model;
    const std::string root = Model::rootClassName();
    ModelClass& a = model._addClassInternal("A", root, "ta", {});
    ModelClass& b = model._addClassInternal("B", "A", "tb", {});
    // An empty parent name makes a class with no ancestors, so its chain holds only itself.
    ModelClass& alone = model._addClassInternal("Alone", "", "tz", {});
    EXPECT_EQ(b.tableJoin(false), "ta t0 JOIN tb t1 ON t1.id=t0.id");
    EXPECT_EQ(b.tableJoin(true), "tblOrmObjects t0 JOIN ta t1 ON t1.id=t0.id JOIN tb t2 ON t2.id=t1.id");
    ModelClass& rootClass = model.getClassOrThrow(root);
    // children() lists all descendants, not only direct ones: the root sees both A and B, in the
    // order they were added.
    EXPECT_EQ(rootClass.children(), (std::vector<ModelClass*>{&a, &b}));
    EXPECT_EQ(a.children(), (std::vector<ModelClass*>{&b}));
    EXPECT_EQ(b.inheritanceChain(), (std::vector<ModelClass*>{&rootClass, &a, &b}));
    EXPECT_EQ(alone.inheritanceChain(), (std::vector<ModelClass*>{&alone}));
    EXPECT_TRUE(b.isA(a));
    EXPECT_FALSE(a.isA(b));

    // Properties are keyed by their offset in the object, and the name is stored upper-cased as
    // the column name.
    a.addProperty(16, "lastName");
    a.addProperty(24, "age");
    b.addProperty(32, "salary");
    EXPECT_EQ(a.property(16).name(), "LASTNAME");
    // The column list runs from the class up to its ancestors: B's SALARY first, then A's LASTNAME
    // and AGE in adding order.
    EXPECT_EQ(b.columnList(), "SALARY,LASTNAME,AGE");
    // Lookup by offset searches only the class's own properties, so B cannot find offset 16 even
    // though its parent A defines it.
    EXPECT_EQ(Vorn::Test::messageOf([&] { b.property(16); }), "Model property not found | class=B | offset=16");
}

TEST(OrmModel, Errors)
{
    Model model;
    model._addClassInternal("A", "", "ta", {});
    EXPECT_EQ(Vorn::Test::messageOf([&] { model._addClassInternal("A", "", "ta", {}); }),
              "ORM Model: Class already exists. | class=A");
    EXPECT_EQ(Vorn::Test::messageOf([&] { model._addClassInternal("C", "P", "tc", {}); }),
              "ORM Model: The parent class 'P' of the class 'C' is not added to the model. Add it first.");
    EXPECT_EQ(Vorn::Test::messageOf([&] { model.getClassOrThrow("Z"); }), "ORM: Model class not found | class=Z");
    EXPECT_EQ(model.getClass("Z"), nullptr);
    // With {} as the last argument there is no factory to call, so create() throws
    // std::bad_function_call.
    EXPECT_THROW(model.getClassOrThrow("A").create(), std::bad_function_call);
}

TEST(OrmModel, DatabaseClassNamesMustBeUnique)
{
    Model model;
    model._addClassInternal("A", "", "ta", {}).setDbClassName("same");
    model._addClassInternal("B", "", "tb", {}).setDbClassName("other");
    model.setConfigured();
    // After a successful setConfigured, getByDbClassName maps a database name to its class and
    // returns nullptr for an unknown name.
    EXPECT_EQ(model.getByDbClassName("same"), model.getClass("A"));
    EXPECT_EQ(model.getByDbClassName("nope"), nullptr);

    model._addClassInternal("C", "", "tc", {}).setDbClassName("same");
    // A third class reusing 'same' makes the next setConfigured throw, so the check runs again on
    // each call.
    EXPECT_THROW(model.setConfigured(), Vorn::Orm::Exception);
}

TEST(OrmModel, PropertyAttributes)
{
    Model model;
    ModelClass& a = model._addClassInternal("A", "", "ta", {});
    // The attribute text is comma-separated key:value pairs; with length given twice, the first
    // value, 40, is kept.
    a.addProperty(8, "p", "length:40,notNull:true,flag:TRUE,empty:,bad:x,length:50");
    auto& p = a.property(8);
    // Setting an existing key does not replace it: notNull still reads true below.
    p.setAttribute("notNull", "false");
    EXPECT_EQ(p.attributeInt("length", 0), 40) << "the first value stays";
    EXPECT_TRUE(p.getAttributeBool("notNull", false));
    EXPECT_FALSE(p.getAttributeBool("flag", false)) << "only the lower-case words count";
    EXPECT_TRUE(p.getAttributeBool("missing", true));
    // An empty value counts as absent for attributeInt, so the default 7 comes back; a non-numeric
    // value such as x throws instead.
    EXPECT_EQ(p.attributeInt("empty", 7), 7);
    EXPECT_EQ(p.getAttributeString("missing", "d"), "d");
    EXPECT_THROW(p.attributeInt("bad", 0), std::invalid_argument);
}
