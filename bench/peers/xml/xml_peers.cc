// The pull parser's full scan of a document in memory beside pugixml
// (load_buffer, parse_default), expat and libxml2's reader, on the 20 KB
// init data and on a generated 10 MB document. A full scan visits every
// element and decodes every text: ours walks next_tag and decodes each text
// item, pugixml builds its tree and the walk counts its elements, expat and
// the reader count their element events. Every engine must count the same
// elements, or the figures mean nothing and the program fails.
#include <expat.h>
#include <libxml/xmlreader.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench/peers/harness.h"
#include "fs/read_file.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

namespace {

// What a scan saw: elements, and the bytes of text it handed out (a sink
// that keeps the work from being optimised away; not compared, since the
// engines trim and split texts differently).
struct SCAN {
    long elements = 0;
    size_t text_bytes = 0;
};

SCAN scan_ours(const std::string& doc) {
    SCAN s;
    TEXT_STREAM ts;
    ts.attach_read_buffer(doc.c_str());
    XML_PARSER p(&ts);
    while (!p.next_tag()) {
        if (!p.last_is_tag) {
            unescape_xml(p.last_item);
            s.text_bytes += strlen(p.last_item);
        } else if (p.last_item[0] != '/' && p.last_item[0] != '?') {
            s.elements++;
        }
    }
    return s;
}

long count_pugi_elements(pugi::xml_node n, size_t& text_bytes) {
    long count = 0;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            count += 1 + count_pugi_elements(c, text_bytes);
        } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            text_bytes += strlen(c.value());
        }
    }
    return count;
}

SCAN scan_pugixml(const std::string& doc) {
    SCAN s;
    pugi::xml_document d;
    if (!d.load_buffer(doc.data(), doc.size(), pugi::parse_default)) return s;
    s.elements = count_pugi_elements(d, s.text_bytes);
    return s;
}

void XMLCALL expat_start(void* data, const XML_Char*, const XML_Char**) {
    static_cast<SCAN*>(data)->elements++;
}

void XMLCALL expat_text(void* data, const XML_Char*, int len) {
    static_cast<SCAN*>(data)->text_bytes += static_cast<size_t>(len);
}

SCAN scan_expat(const std::string& doc) {
    SCAN s;
    XML_Parser x = XML_ParserCreate(nullptr);
    XML_SetUserData(x, &s);
    XML_SetStartElementHandler(x, expat_start);
    XML_SetCharacterDataHandler(x, expat_text);
    if (XML_Parse(x, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK) s.elements = -1;
    XML_ParserFree(x);
    return s;
}

SCAN scan_libxml2(const std::string& doc) {
    SCAN s;
    xmlTextReaderPtr r =
        xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
    if (!r) return s;
    int rc;
    while ((rc = xmlTextReaderRead(r)) == 1) {
        int type = xmlTextReaderNodeType(r);
        if (type == XML_READER_TYPE_ELEMENT) {
            s.elements++;
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
            const xmlChar* v = xmlTextReaderConstValue(r);
            if (v) s.text_bytes += strlen(reinterpret_cast<const char*>(v));
        }
    }
    if (rc != 0) s.elements = -1;
    xmlFreeTextReader(r);
    return s;
}

// A results file of the kind a task leaves: records with attributes, short
// numeric leaves, names, texts with entities, flags, a CDATA block and a
// comment now and then. The same bytes on every run.
std::string generate_document(size_t target) {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<results>\n";
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    char buf[1024];
    for (unsigned i = 0; d.size() < target; i++) {
        unsigned a = next(), b = next(), c = next();
        snprintf(buf, sizeof buf,
                 "  <record id=\"%u\" kind=\"sample\">\n"
                 "    <name>run_%06u_part_%u.dat</name>\n"
                 "    <size>%u</size>\n"
                 "    <ratio>%u.%06u</ratio>\n"
                 "    <checksum>%08x%08x</checksum>\n"
                 "    <valid/>\n"
                 "    <note>step %u &amp; step %u: &lt;ok&gt; in %u ms</note>\n",
                 i, i, a % 64, b, a % 10, c, b, c, i, i + 1, a % 1000);
        d += buf;
        if (i % 16 == 0) {
            d += "    <!-- checkpoint written here -->\n"
                 "    <log><![CDATA[phase <init> done; phase <run> started]]></log>\n";
        }
        d += "  </record>\n";
    }
    d += "</results>\n";
    return d;
}

// One case: every engine parses the document reps times per repetition.
bool run_case(const std::string& what, const std::string& doc, int reps, int rounds) {
    using SCANNER = SCAN (*)(const std::string&);
    struct ENGINE {
        const char* name;
        SCANNER scan;
    } const engines[] = {
        {"dravo", scan_ours},
        {"pugixml", scan_pugixml},
        {"expat", scan_expat},
        {"libxml2 reader", scan_libxml2},
    };
    std::vector<SCAN> last(sizeof engines / sizeof engines[0]);
    std::vector<PEER_ENGINE> timed;
    for (size_t e = 0; e < last.size(); e++) {
        timed.push_back({engines[e].name, [&, e]() {
                             for (int r = 0; r < reps; r++) last[e] = engines[e].scan(doc);
                         }});
    }
    std::vector<PEER_FIGURE> figures = measure_interleaved(timed, rounds);
    for (PEER_FIGURE& f : figures) {
        f.median /= reps;
        f.min /= reps;
    }
    char label[256];
    snprintf(label, sizeof label, "%s, %zu bytes, %ld elements", what.c_str(), doc.size(),
             last[0].elements);
    print_peer_row(label, timed, figures);
    bool same = true;
    for (size_t e = 0; e < last.size(); e++) {
        if (last[e].elements != last[0].elements || last[e].elements <= 0) {
            fprintf(stderr, "%s: %s counted %ld elements, %s %ld\n", what.c_str(), engines[e].name,
                    last[e].elements, engines[0].name, last[0].elements);
            same = false;
        }
    }
    return same;
}

}  // namespace

int main() {
    std::string init_data;
    if (read_file_string(XML_PEERS_INIT_DATA, init_data, 0, false) != 0) {
        fprintf(stderr, "cannot read %s\n", XML_PEERS_INIT_DATA);
        return 1;
    }
    std::string large = generate_document(10u << 20);
    if (!pin_to_one_core()) fprintf(stderr, "could not pin to one core; figures are unpinned\n");
    xmlInitParser();

    std::vector<PEER_ENGINE> names = {
        {"dravo", {}}, {"pugixml", {}}, {"expat", {}}, {"libxml2 reader", {}}};
    print_peer_header("XML full scan, per document (median of interleaved rounds, one core)",
                      names);
    bool ok = run_case("init data", init_data, 400, 31);
    ok = run_case("generated", large, 1, 15) && ok;
    xmlCleanupParser();
    if (!ok) {
        fprintf(stderr, "the engines disagree on the element counts\n");
        return 1;
    }
    return 0;
}
