// Reading a timeline drawing in tests: the document walked with the
// project's own XML parser (every element closed, in order, under one svg
// root), and the texts a test compares with what the client read. Header
// only: two test binaries use it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "xml/text_stream.h"
#include "xml/xml_parser.h"

struct SVG_CONTENT {
    std::string problem;              // empty when well formed
    std::vector<std::string> descs;   // the description of each line, in order
    std::vector<std::string> titles;  // every title, entities decoded
    std::vector<std::string> texts;   // every text element
    std::vector<std::string> points;  // each line's points attribute, in order
};

inline std::string svg_element_name(const char* tag) {
    std::string s = tag;
    return s.substr(0, s.find('/'));
}

// Walks text; problem says what is wrong with it, if anything.
inline SVG_CONTENT read_svg(const std::string& text) {
    SVG_CONTENT c;
    TEXT_STREAM ts;
    ts.attach_read_buffer(text.c_str());
    XML_PARSER xp(&ts);
    if (xp.next_tag() || strcmp(xp.last_item, "?xml") != 0) {
        c.problem = "no XML declaration";
        return c;
    }
    // The parser keeps every "/" of a tag, also those of attribute values:
    // the root's namespace shows as "svg////", not as an empty element.
    if (xp.next_tag() || svg_element_name(xp.last_item) != "svg") {
        c.problem = std::string("root is not svg: ") + xp.last_item;
        return c;
    }
    std::vector<std::string> open{"svg"};
    while (!open.empty()) {
        if (xp.next_tag()) {
            c.problem = "input ends inside <" + open.back() + ">";
            return c;
        }
        std::string item = xp.last_item;
        if (!xp.last_is_tag) {
            if (open.back() != "desc" && open.back() != "title" && open.back() != "text") {
                c.problem = "text in <" + open.back() + ">: " + item;
                return c;
            }
            continue;
        }
        if (item[0] == '/') {
            if (item.substr(1) != open.back()) {
                c.problem = "</" + item.substr(1) + "> closes <" + open.back() + ">";
                return c;
            }
            open.pop_back();
            continue;
        }
        if (item.back() == '/') continue;  // empty element
        std::string value;
        if (item == "desc" && open.back() == "polyline" && xp.read_string("desc", value)) {
            c.descs.push_back(value);
        } else if (item == "title" && xp.read_string("title", value)) {
            c.titles.push_back(value);
        } else if (item == "text" && xp.read_string("text", value)) {
            c.texts.push_back(value);
        } else {
            open.push_back(svg_element_name(item.c_str()));
        }
    }
    if (!xp.next_tag()) c.problem = std::string("after </svg>: ") + xp.last_item;
    std::regex points("points=\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), points), end; it != end; ++it) {
        c.points.push_back((*it)[1]);
    }
    return c;
}

// "t,v t,v ..." as pairs; false on anything else.
inline bool parse_pairs(const std::string& text, std::vector<std::pair<double, double>>& out) {
    out.clear();
    const char* p = text.c_str();
    while (*p) {
        char* end;
        double a = strtod(p, &end);
        if (end == p || *end != ',') return false;
        p = end + 1;
        double b = strtod(p, &end);
        if (end == p) return false;
        out.emplace_back(a, b);
        p = end;
        while (*p == ' ') p++;
    }
    return true;
}
