/*
 * Tests Element names, attributes, text and navigation against a small tree built by fixture.
 * Element names given to the constructor keep their case, but setName and setAttribute store lower
 * case. Attribute lookup ignores case, while element lookup compares names exactly.
 */
#include <gtest/gtest.h>
#include <support/TestSupport.h>
#include <Vorn/Exception.h>
#include <Vorn/Xml.h>

#include "XmlTestDump.h"

using namespace Vorn::Xml;
using Vorn::Test::messageOf;

namespace {

/// <cfg><Server port="1">text<!--note--><inner>deep<leaf><x/></leaf></inner></Server><x/></cfg>
std::unique_ptr<Element> fixture()
{
    auto root = std::make_unique<Element>("cfg", true);
    Element* server = root->elementGetOrCreate("Server");
    server->setAttribute("Port", "1");
    server->addChild(std::make_unique<Text>("text"));
    server->addChild(std::make_unique<Comment>("note"));
    Element* inner = server->elementGetOrCreate("inner");
    inner->setCharData("deep");
    inner->elementGetOrCreate("leaf")->elementGetOrCreate("x");
    root->elementGetOrCreate("x");
    return root;
}

} // namespace

TEST(XmlElementTest, NamesAndAttributes)
{
    auto root = fixture();
    EXPECT_EQ(root->element("server"), nullptr); // the constructor keeps capitals
    Element* server = root->element("Server");
    ASSERT_NE(server, nullptr);
    // Setting "PORT" replaces the existing "Port" attribute instead of adding one, leaving a
    // single attribute named "port".
    server->setAttribute("PORT", "2");
    ASSERT_EQ(server->attributes().size(), 1u);
    EXPECT_EQ(server->attributes()[0].name(), "port");
    EXPECT_EQ(server->attributeInt("Port", 0), 2);
    EXPECT_EQ(server->attributeString("missing", ""), "");
    // The stored value 2 comes back as a count of 2 in the type of the default.
    EXPECT_EQ(server->attributeTime("port", std::chrono::milliseconds(5)).count(), 2);
    EXPECT_EQ(server->attributeInt("missing", 7), 7);
    server->setAttribute("bad", "x1");
    EXPECT_THROW(server->attributeInt("bad", 0), std::invalid_argument);
    server->setName("MiXed");
    EXPECT_EQ(server->name(), "mixed");
    EXPECT_EQ(root->element("mixed"), server);
    EXPECT_EQ(root->elementGetOrCreate("mixed"), server);
    EXPECT_EQ(root->childrenCount(), 2);
}

TEST(XmlElementTest, TextAndNavigation)
{
    auto root = fixture();
    Element* server = root->element("Server");
    // charData gathers the text of the whole subtree, the comment included, while
    // immediateCharData takes only direct Text children.
    EXPECT_EQ(server->charData(), "textnotedeep");
    EXPECT_EQ(server->immediateCharData(), "text");
    EXPECT_EQ(messageOf([&] { server->setCharData("x"); }), "Can not set char data on element. More than 1 child.");
    Element single("s", true);
    single.addChild(std::make_unique<Comment>("c"));
    EXPECT_EQ(messageOf([&] { single.setCharData("x"); }), "Can not set char data on element. Expecting 1 Text child.");
    // The subtree search reaches grandchildren such as inner but not great-grandchildren, and
    // elements looks only at direct children.
    EXPECT_NE(root->elementInSubtree("inner"), nullptr);
    EXPECT_EQ(root->elementInSubtree("leaf"), nullptr); // great-grandchild
    EXPECT_EQ(root->elements("x").size(), 1u);
    // An index equal to the child count is already out of range.
    EXPECT_EQ(messageOf([&] { root->child(root->childrenCount()); }), "Can not get child at idx 2");
    EXPECT_EQ(server->parent(), root.get());

    root->removeElement("x"); // at two depths
    EXPECT_EQ(Vorn::Test::dumpXml(*root),
              "<cfg><Server port=\"1\">\"text\"!note!<inner>\"deep\"<leaf></leaf></inner></Server></cfg>");
}
