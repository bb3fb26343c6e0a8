#pragma once

// The XML tree, reader and writer in one include.
#include <Vorn/Xml/Attribute.h>
#include <Vorn/Xml/CData.h>
#include <Vorn/Xml/Comment.h>
#include <Vorn/Xml/Element.h>
#include <Vorn/Xml/Node.h>
#include <Vorn/Xml/Parser.h>
#include <Vorn/Xml/ParserException.h>
#include <Vorn/Xml/ProcessingInstruction.h>
#include <Vorn/Xml/Text.h>
