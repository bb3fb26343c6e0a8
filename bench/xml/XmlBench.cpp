// Parse and write throughput of the XML reader and writer on a 50 KB and a 5 MB document,
// beside libxml2 (xmlReadMemory into a tree, xmlDocDumpMemory) and pugixml in the same run.
// MB/s is counted on the size of the input document.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>
#include <Vorn/Xml.h>

#include <string>

namespace {

/// An order-book-like document: records with attributes, text with references, nesting.
std::string makeDocument(size_t targetSize)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<orders source=\"bench\">\n";
    // Whole records are appended until the size reaches the target, so the document ends up a
    // little larger than the target.
    for (int i = 0; doc.size() < targetSize; ++i) {
        const std::string n = std::to_string(i);
        doc += "  <order id=\"" + n + "\" status=\"open\" priority=\"" + std::to_string(i % 5) + "\">\n";
        // The references and CDATA make each parser decode entities and keep raw sections.
        doc += "    <customer name=\"Customer " + n + "\" country=\"CH\">Jane &amp; John Doe</customer>\n";
        doc += "    <items>\n";
        for (int j = 0; j < 3; ++j)
            doc += "      <item sku=\"SKU-" + std::to_string(i * 3 + j) + "\" qty=\"" + std::to_string(j + 1) +
                   "\">Widget &lt;" + std::to_string(j) + "&gt; with a longer description text</item>\n";
        doc += "    </items>\n    <note><![CDATA[free text <kept> as is]]></note>\n  </order>\n";
    }
    return doc + "</orders>\n";
}

// Both documents are built once, on the first call; 0 selects the small one and any other value
// the large one.
const std::string& document(int64_t size)
{
    static const std::string small = makeDocument(50 * 1024);
    static const std::string large = makeDocument(5 * 1024 * 1024);
    return size == 0 ? small : large;
}

// Every case is rated on the input document's size, the write cases too. kIsIterationInvariantRate
// multiplies by iterations and divides by time: the 5 MB document (5,242,880 bytes) counts 5.24 MB
// per iteration.
void setThroughput(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void VornParse(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    Vorn::Xml::Parser parser;
    for (auto _ : state) {
        auto root = parser.parseString(doc, 65001);
        benchmark::DoNotOptimize(root.get());
    }
    setThroughput(state, doc.size());
}

void LibXml2Parse(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    for (auto _ : state) {
        // The tree is freed inside the loop, so freeing is timed along with parsing.
        xmlDocPtr tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(tree);
        xmlFreeDoc(tree);
    }
    setThroughput(state, doc.size());
}

void PugiParse(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    for (auto _ : state) {
        // A fresh document per iteration, so its teardown is timed as well.
        pugi::xml_document tree;
        benchmark::DoNotOptimize(tree.load_buffer(doc.data(), doc.size()));
    }
    setThroughput(state, doc.size());
}

void VornWrite(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    Vorn::Xml::Parser parser;
    // Parsed once outside the loop, so only toString(2) is timed.
    auto root = parser.parseString(doc, 65001);
    for (auto _ : state) {
        std::string text = root->toString(2);
        benchmark::DoNotOptimize(text.data());
    }
    setThroughput(state, doc.size());
}

void LibXml2Write(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    // Parsed once outside the loop, so only the dump and its xmlFree are timed.
    xmlDocPtr tree = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr, XML_PARSE_NONET);
    for (auto _ : state) {
        xmlChar* text = nullptr;
        int size = 0;
        xmlDocDumpMemory(tree, &text, &size);
        benchmark::DoNotOptimize(text);
        xmlFree(text);
    }
    xmlFreeDoc(tree);
    setThroughput(state, doc.size());
}

// Collects every chunk pugixml hands to write() into one string.
struct StringWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

void PugiWrite(benchmark::State& state)
{
    const std::string& doc = document(state.range(0));
    pugi::xml_document tree;
    tree.load_buffer(doc.data(), doc.size());
    for (auto _ : state) {
        // A new writer each iteration, so text starts empty and its allocation is timed.
        StringWriter writer;
        // format_raw writes with no indentation or line breaks, while the Vorn writer is called
        // with toString(2).
        tree.save(writer, "", pugi::format_raw);
        benchmark::DoNotOptimize(writer.text.data());
    }
    setThroughput(state, doc.size());
}

} // namespace

// Argument 0 is the 50 KB document, 1 the 5 MB one.
BENCHMARK(VornParse)->Arg(0)->Arg(1);
// Each case runs on both documents, so the small and large figures appear side by side.
BENCHMARK(LibXml2Parse)->Arg(0)->Arg(1);
BENCHMARK(PugiParse)->Arg(0)->Arg(1);
BENCHMARK(VornWrite)->Arg(0)->Arg(1);
BENCHMARK(LibXml2Write)->Arg(0)->Arg(1);
BENCHMARK(PugiWrite)->Arg(0)->Arg(1);

// BENCHMARK_MAIN supplies main(), which runs every registered case.
BENCHMARK_MAIN();
