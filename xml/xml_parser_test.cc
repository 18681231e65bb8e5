// The pull parser: tag forms, the end of input, a dump of a mixed
// document, and the element readers.
#include "xml/xml_parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum SOURCE { MEMORY, STDIO };
const SOURCE SOURCES[] = {MEMORY, STDIO};

const char* source_name(SOURCE s) {
    return s == MEMORY ? "memory" : "file";
}

// A document behind a parser, read from a memory buffer or a real stdio
// file: the two sources push back and end differently.
class DOC {
  public:
    DOC(const std::string& text, SOURCE source) : text_(text) {
        if (source == STDIO) {
            file_ = tmpfile();
            if (file_) {
                fwrite(text_.data(), 1, text_.size(), file_);
                rewind(file_);
            }
            stream_.attach_file(file_);
        } else {
            stream_.attach_read_buffer(text_.c_str());
        }
        parser.attach(&stream_);
    }
    ~DOC() {
        if (file_) fclose(file_);
    }
    DOC(const DOC&) = delete;
    DOC& operator=(const DOC&) = delete;

    // The next item as "T:name" or "X:text", or "<stop>".
    std::string next() {
        if (parser.next_tag()) return "<stop>";
        return std::string(parser.last_is_tag ? "T:" : "X:") + parser.last_item;
    }

    // Every remaining item, one per line.
    std::string dump() {
        std::string out;
        for (std::string item = next(); item != "<stop>"; item = next()) out += item + "\n";
        return out;
    }

    XML_PARSER parser;

  private:
    std::string text_;
    FILE* file_ = nullptr;
    TEXT_STREAM stream_;
};

struct NUMBER_CASE {
    const char* doc;  // the element; "<z/>" is appended
    bool ok;
    double value;
    const char* next;  // the item after the reader returned
};

// Each case starts with the element's tag read; the reader gets name.
template <typename T>
void run_number_cases(const char* name, const std::vector<NUMBER_CASE>& cases,
                      bool (XML_PARSER::*read)(const char*, T&)) {
    const T untouched = static_cast<T>(77);
    for (SOURCE s : SOURCES) {
        for (const NUMBER_CASE& c : cases) {
            DOC doc(std::string(c.doc) + "<z/>", s);
            std::string where = std::string(source_name(s)) + ": " + c.doc;
            std::string first = doc.next();
            ASSERT_EQ(first.substr(0, 2), "T:") << where;
            T v = untouched;
            EXPECT_EQ((doc.parser.*read)(name, v), c.ok) << where;
            if (c.ok) {
                EXPECT_EQ(static_cast<double>(v), c.value) << where;
                EXPECT_EQ(doc.parser.last_item, first.substr(2)) << where;
                EXPECT_TRUE(doc.parser.last_is_tag) << where;
            } else {
                EXPECT_EQ(v, untouched) << where;
            }
            EXPECT_EQ(doc.next(), c.next) << where;
        }
    }
}

}  // namespace

TEST(XmlParserNextTag, TagForms) {
    struct {
        const char* doc;
        const char* item;
    } cases[] = {
        {"<name>", "T:name"},
        {"<name attr='v'>", "T:name"},
        {"</name>", "T:/name"},
        {"<name/>", "T:name/"},
        {"<name />", "T:name/"},
        {"<name attr='v'/>", "T:name/"},
        {"<?xml version='1.0'?>", "T:?xml"},
        {"<x a='1/2'>", "T:x/"},
        {"<a\xA0"
         "b>",
         "T:a\xA0"
         "b"},  // bytes above 0x7F are no white space
        {"  \n hello  world \t <", "X:hello  world"},
        {"\xA0text<", "X:\xA0text"},
        {"<![CDATA[  x < y & z ]]>", "X:x < y & z"},
        {"<!-- a->b--c --->\n<!---->\n<after>", "T:after"},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            DOC doc(c.doc, s);
            EXPECT_EQ(doc.next(), c.item) << source_name(s) << ": " << c.doc;
        }
    }
}

TEST(XmlParserNextTag, StopsAtEndAndOverflow) {
    std::string long_comment = "<!--" + std::string(10000, '-') + " x -->";
    struct {
        std::string doc;
        std::string dump;
    } cases[] = {
        {"", ""},
        {"<a>tail text", "T:a\n"},  // a text needs its "<"
        {"<a", ""},
        {"<a><!-- never closed <b>", "T:a\n"},
        {long_comment + "<b>", "T:b\n"},
        {"<a><![CDATA[ open", "T:a\n"},
        {"<t>" + std::string(4095, 'x') + "</t>", "T:t\nX:" + std::string(246, 'x') + "\nT:/t\n"},
        {"<t>" + std::string(4096, 'x') + "</t>", "T:t\n"},
        {"<t>" + std::string(5000, 'x') + "</t>", "T:t\n"},
        {"<" + std::string(300, 'n') + ">", "T:" + std::string(246, 'n') + "\n"},
        {"<" + std::string(4096, 'n') + ">", ""},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            DOC doc(c.doc, s);
            EXPECT_EQ(doc.dump(), c.dump) << source_name(s) << ": " << c.doc.substr(0, 40);
        }
    }
}

TEST(XmlParserNextTag, EndOfInputBytes) {
    DOC doc(std::string("<a>\xFF<b>"), MEMORY);
    EXPECT_EQ(doc.dump(), "T:a\n");
    DOC file_doc(std::string("<a>\xFF<b>"), STDIO);
    EXPECT_EQ(file_doc.dump(), "T:a\nX:\xFF\nT:b\n");
    // A NUL byte ends a file too.
    DOC nul_doc(std::string("<a><b\0c><d>", 12), STDIO);
    EXPECT_EQ(nul_doc.dump(), "T:a\n");
}

TEST(XmlParserNextTag, DumpOfMixedDocument) {
    const char* text =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<!-- written by the client -->\n"
        "<app_init_data>\n"
        "  <major_version>7</major_version>\n"
        "  <app_name>demo &amp; co</app_name>\n"
        "  <host_info>\n"
        "    <p_vendor><![CDATA[Genuine <Intel>]]></p_vendor>\n"
        "    <flag/>\n"
        "  </host_info>\n"
        "</app_init_data>\n";
    const char* expected =
        "T:?xml\n"
        "T:app_init_data\n"
        "T:major_version\nX:7\nT:/major_version\n"
        "T:app_name\nX:demo &amp; co\nT:/app_name\n"
        "T:host_info\n"
        "T:p_vendor\nX:Genuine <Intel>\nT:/p_vendor\n"
        "T:flag/\n"
        "T:/host_info\n"
        "T:/app_init_data\n";
    for (SOURCE s : SOURCES) {
        DOC doc(text, s);
        EXPECT_EQ(doc.dump(), expected) << source_name(s);
    }
}

TEST(XmlParserReaders, ReadInt) {
    const std::vector<NUMBER_CASE> cases = {
        {"<a>12</a>", true, 12, "T:z/"},
        {"<a> 12 </a>", true, 12, "T:z/"},
        {"<a>-7</a>", true, -7, "T:z/"},
        {"<a>0x1F</a>", true, 31, "T:z/"},
        {"<a>010</a>", true, 8, "T:z/"},
        {"<a></a>", true, 0, "T:z/"},
        {"<a>5<!-- c --></a>", true, 5, "T:z/"},
        {"<a>2147483647</a>", true, 2147483647, "T:z/"},
        {"<a>12x</a>", false, 0, "T:/a"},  // a rejected value leaves its closing tag
        {"<a>12</b>", false, 0, "T:z/"},
        {"<a>2147483648</a>", false, 0, "T:/a"},
        {"<a>99999999999999999999</a>", false, 0, "T:/a"},
        {"<a/>", false, 0, "T:z/"},
        {"<a><b>1</b></a>", false, 0, "X:1"},
        {"<b>1</b>", false, 0, "X:1"},  // not its element: nothing read
    };
    run_number_cases("a", cases, &XML_PARSER::read_int);
}

TEST(XmlParserReaders, ReadUlonglong) {
    const std::vector<NUMBER_CASE> cases = {
        {"<a>12</a>", true, 12, "T:z/"},
        {"<a>0x10</a>", true, 16, "T:z/"},
        {"<a></a>", true, 0, "T:z/"},
        {"<a>-1</a>", false, 0, "T:/a"},  // no wrap to the largest value
        {"<a>18446744073709551616</a>", false, 0, "T:/a"},
        {"<a>1.5</a>", false, 0, "T:/a"},
    };
    run_number_cases("a", cases, &XML_PARSER::read_ulonglong);

    DOC doc("<a>0xFFFFFFFFFFFFFFFF</a>", MEMORY);
    ASSERT_EQ(doc.next(), "T:a");
    uint64_t u = 0;
    ASSERT_TRUE(doc.parser.read_ulonglong("a", u));
    EXPECT_EQ(u, UINT64_MAX);
}

TEST(XmlParserReaders, ReadDouble) {
    const std::vector<NUMBER_CASE> cases = {
        {"<a>1.5e3</a>", true, 1500, "T:z/"},
        {"<a>-0.25</a>", true, -0.25, "T:z/"},
        {"<a></a>", true, 0, "T:z/"},
        {"<a>inf</a>", true, HUGE_VAL, "T:z/"},  // no finiteness test here
        {"<a>1e999</a>", false, 0, "T:/a"},
        {"<a>1e-400</a>", false, 0, "T:/a"},  // would read as 0
        // Below the normal range but held: the nearest double, as written.
        {"<a>4.9406564584124654e-324</a>", true, 4.9406564584124654e-324, "T:z/"},
        {"<a>-2.2250738585072009e-308</a>", true, -2.2250738585072009e-308, "T:z/"},
        {"<a>1.5.</a>", false, 0, "T:/a"},
    };
    run_number_cases("a", cases, &XML_PARSER::read_double);
}

TEST(XmlParserReaders, ReadBool) {
    const std::vector<NUMBER_CASE> cases = {
        {"<flag/>", true, 1, "T:z/"},
        {"<flag />", true, 1, "T:z/"},
        {"<flag>1</flag>", true, 1, "T:z/"},
        {"<flag>0</flag>", true, 0, "T:z/"},
        {"<flag>0x10</flag>", true, 1, "T:z/"},
        {"<flag></flag>", false, 0, "T:z/"},  // both tags consumed
        {"<flag>yes</flag>", false, 0, "T:/flag"},
        {"<flags/>", false, 0, "T:z/"},
    };
    run_number_cases("flag", cases, &XML_PARSER::read_bool);
}

TEST(XmlParserReaders, ValueLongerThanReaderBufferFails) {
    DOC doc("<a>" + std::string(300, '1') + "</a>", MEMORY);
    ASSERT_EQ(doc.next(), "T:a");
    int v = 3;
    EXPECT_FALSE(doc.parser.read_int("a", v));
    EXPECT_EQ(v, 3);
}

TEST(XmlParserReaders, FailedReaderThenSkipGoesOnCleanly) {
    for (SOURCE s : SOURCES) {
        DOC doc("<n>abc</n><m>4</m>", s);
        ASSERT_EQ(doc.next(), "T:n");
        int v = 0;
        EXPECT_FALSE(doc.parser.read_int("n", v));
        doc.parser.skip_element(doc.parser.last_item, false, "test");
        ASSERT_EQ(doc.next(), "T:m");
        EXPECT_TRUE(doc.parser.read_int("m", v));
        EXPECT_EQ(v, 4);
    }
}

TEST(XmlParserReaders, TextReaders) {
    struct {
        const char* doc;
        bool ok;
        const char* text;
        const char* next;
    } cases[] = {
        {"<s/>", true, "", "T:z/"},
        {"<s />", true, "", "T:z/"},
        {"<s></s>", true, "", "T:z/"},
        {"<s>a &amp; b</s>", true, "a & b", "T:z/"},
        {"<s>  padded text  </s>", true, "padded text", "T:z/"},
        {"<s><![CDATA[a &amp; <b>]]></s>", true, "a &amp; <b>", "T:z/"},
        {"<s><!-- c -->v<!-- d --></s>", true, "v", "T:z/"},
        {"<s>x<b/>y</s>", false, "", "X:y"},
        {"<s><b>1</b></s>", false, "", "X:1"},
        {"<s>x</t>", false, "", "T:z/"},
        {"<t>x</t>", false, "", "X:x"},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            std::string where = std::string(source_name(s)) + ": " + c.doc;
            {
                DOC doc(std::string(c.doc) + "<z/>", s);
                doc.next();
                char buf[64] = "old";
                EXPECT_EQ(doc.parser.read_text("s", buf, sizeof buf), c.ok) << where;
                EXPECT_STREQ(buf, c.ok ? c.text : "old") << where;
                EXPECT_EQ(doc.next(), c.next) << where;
            }
            {
                DOC doc(std::string(c.doc) + "<z/>", s);
                doc.next();
                std::string str = "old";
                EXPECT_EQ(doc.parser.read_string("s", str), c.ok) << where;
                EXPECT_EQ(str, c.ok ? c.text : "old") << where;
                EXPECT_EQ(doc.next(), c.next) << where;
            }
        }
    }
}

TEST(XmlParserReaders, TextSizeLimits) {
    // read_text takes size - 1 characters; read_string up to 262143.
    char buf[8];
    {
        DOC doc("<s>1234567</s>", MEMORY);
        doc.next();
        EXPECT_TRUE(doc.parser.read_text("s", buf, sizeof buf));
        EXPECT_STREQ(buf, "1234567");
    }
    {
        DOC doc("<s>12345678</s>", MEMORY);
        doc.next();
        EXPECT_FALSE(doc.parser.read_text("s", buf, sizeof buf));
        EXPECT_STREQ(buf, "1234567");
    }
    // Buffers beyond the parser's scratch size take the same rules.
    std::vector<char> big(10000, 'o');
    big[0] = 0;
    for (size_t n : {size_t(9999), size_t(10000)}) {
        DOC doc("<s>" + std::string(n, 'b') + "</s>", MEMORY);
        doc.next();
        EXPECT_EQ(doc.parser.read_text("s", big.data(), static_cast<int>(big.size())), n < 10000);
        EXPECT_EQ(strlen(big.data()), 9999u) << n;
    }
    for (size_t n : {size_t(10000), size_t(262143), size_t(262144)}) {
        DOC doc("<s>" + std::string(n, 'w') + "</s>", MEMORY);
        doc.next();
        std::string s;
        EXPECT_EQ(doc.parser.read_string("s", s), n < 262144) << n;
        if (n < 262144) {
            EXPECT_EQ(s.size(), n);
        }
    }
}

// Writers escape a field into several times its length, so only the
// decoded text must fit the reader's buffer; a text that does not is
// refused whole and counted, and its closing tag is left for the caller.
TEST(XmlParserReaders, DecodedTextMustFitNotItsEscapedForm) {
    auto times = [](const char* s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    struct {
        std::string text;
        bool ok;
        std::string value;
        const char* next;
    } cases[] = {
        {times("&amp;", 7), true, "&&&&&&&", "T:z/"},
        {times("&#233;", 7), true, std::string(7, '\xE9'), "T:z/"},
        {"<![CDATA[" + std::string(7, 'c') + "]]>", true, std::string(7, 'c'), "T:z/"},
        {times("&amp;", 8), false, "", "T:/s"},
        {std::string(8, 'p'), false, "", "T:/s"},
        {"<![CDATA[" + std::string(8, 'c') + "]]>", false, "", "T:/s"},
        // Longer even than room for a full field escaped: the scan stops.
        {std::string(44, 'p'), false, "", "X:p"},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            std::string where = std::string(source_name(s)) + ": " + c.text;
            DOC doc("<s>" + c.text + "</s><z/>", s);
            doc.next();
            char buf[8] = "old";
            EXPECT_EQ(doc.parser.read_text("s", buf, sizeof buf), c.ok) << where;
            EXPECT_EQ(std::string(buf), c.ok ? c.value : "old") << where;
            EXPECT_EQ(doc.parser.overflow_count, c.ok ? 0 : 1) << where;
            EXPECT_EQ(doc.next(), c.next) << where;
        }
    }
}

// A text can outgrow the scan of an element reader or of next_tag; either
// way the parser counts it, so that a caller can tell it from a reader
// that said no or from the end of input.
TEST(XmlParserReaders, EveryOverflowIsCounted) {
    std::string huge(262144, 'w');
    {
        DOC doc("<s>" + huge + "</s>", MEMORY);
        doc.next();
        std::string str;
        EXPECT_FALSE(doc.parser.read_string("s", str));
        EXPECT_EQ(doc.parser.overflow_count, 1);
    }
    {
        DOC doc("<a>" + std::string(300, '1') + "</a>", MEMORY);
        doc.next();
        int v = 0;
        EXPECT_FALSE(doc.parser.read_int("a", v));
        EXPECT_EQ(doc.parser.overflow_count, 1);
    }
    {
        DOC doc("<t>" + std::string(4096, 'x') + "</t>", MEMORY);
        EXPECT_EQ(doc.dump(), "T:t\n");
        EXPECT_EQ(doc.parser.overflow_count, 1);
    }
    {
        DOC doc("<t>x</t><u/>", MEMORY);
        EXPECT_EQ(doc.dump(), "T:t\nX:x\nT:/t\nT:u/\n");
        EXPECT_EQ(doc.parser.overflow_count, 0) << "the end of input is no overflow";
    }
}

// A caller tells a value it cannot hold from one that is no number, and a
// text cut by a NUL byte in a file from the end of the input.
TEST(XmlParserReaders, ValuesThatCannotBeHeldAreCounted) {
    struct {
        const char* doc;
        char reader;  // i int, u unsigned 64-bit, d double, b flag
        int range;
    } cases[] = {
        {"<a>1e400</a>", 'd', 1},
        {"<a>-1e400</a>", 'd', 1},
        {"<a>1e-400</a>", 'd', 1},
        {"<a>1e-310</a>", 'd', 0},
        {"<a>abc</a>", 'd', 0},
        {"<a>2147483648</a>", 'i', 1},
        {"<a>-2147483649</a>", 'i', 1},
        {"<a>12x</a>", 'i', 0},
        {"<a>18446744073709551616</a>", 'u', 1},
        {"<a>-1</a>", 'u', 0},
        {"<a>99999999999999999999</a>", 'b', 0},  // any nonzero number is true
    };
    for (auto& c : cases) {
        DOC doc(c.doc, STDIO);
        ASSERT_EQ(doc.next(), "T:a");
        int i;
        uint64_t u;
        double d;
        bool b;
        switch (c.reader) {
            case 'i':
                (void)doc.parser.read_int("a", i);
                break;
            case 'u':
                (void)doc.parser.read_ulonglong("a", u);
                break;
            case 'd':
                (void)doc.parser.read_double("a", d);
                break;
            default:
                (void)doc.parser.read_bool("a", b);
                break;
        }
        EXPECT_EQ(doc.parser.range_count, c.range) << c.doc;
        EXPECT_EQ(doc.parser.nul_count, 0) << c.doc;
    }

    const std::string cut("<s>ab\0cd</s><z/>", 16);
    DOC file(cut, STDIO);
    ASSERT_EQ(file.next(), "T:s");
    std::string str;
    EXPECT_FALSE(file.parser.read_string("s", str));
    EXPECT_EQ(file.parser.nul_count, 1);
    // In memory the NUL is the end of the text, as the end of a file is.
    DOC memory(cut, MEMORY);
    EXPECT_EQ(memory.dump(), "T:s\n");
    DOC ended("<s>ab", STDIO);
    EXPECT_EQ(ended.dump(), "T:s\n");
    EXPECT_EQ(memory.parser.nul_count + ended.parser.nul_count, 0);
}

TEST(XmlParserReaders, CdataMustFitTheScanLessNine) {
    // A 20-byte field is scanned with room for 115 characters escaped, so
    // a CDATA section plus its "]]>" must fit in 106.
    for (SOURCE s : SOURCES) {
        DOC fits("<s><![CDATA[" + std::string(19, 'c') + "]]></s><z/>", s);
        fits.next();
        char buf[20];
        EXPECT_TRUE(fits.parser.read_text("s", buf, sizeof buf)) << source_name(s);
        EXPECT_EQ(std::string(buf), std::string(19, 'c'));

        // Beyond the scan the end is never seen: the rest of the input goes.
        DOC too_long("<s><![CDATA[" + std::string(104, 'c') + "]]></s><z/>", s);
        too_long.next();
        EXPECT_FALSE(too_long.parser.read_text("s", buf, sizeof buf)) << source_name(s);
        EXPECT_EQ(too_long.next(), "<stop>");
    }
}

TEST(XmlParserStartDocument, Cases) {
    struct {
        const char* doc;
        bool ok;
    } cases[] = {
        {"<?xml version='1.0'?>\n<!-- c -->\n<job_desc>", true},
        {"  <job_desc version='2'>", true},
        {"<job_desc/>", false},
        {"text<job_desc>", false},
        {"<?xml version='1.0'?>text<job_desc>", false},
        {"<other>", false},
        {"<?xml version='1.0'?>", false},
        {"", false},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            DOC doc(c.doc, s);
            EXPECT_EQ(doc.parser.start_document("job_desc"), c.ok)
                << source_name(s) << ": " << c.doc;
            EXPECT_STREQ(doc.parser.last_item, "");
        }
    }
}

TEST(XmlParserSkipElement, StopsAfterItsClosingTag) {
    std::string long_name = "<u><" + std::string(300, 'n') + "></u><after/>";
    struct {
        std::string doc;  // the opening "<u>" is read first
        std::string rest;
    } cases[] = {
        {"<u><v>t</v><w/></u><after/>", "T:after/\n"},
        {"<u><u>x</u></u><after/>", "T:after/\n"},
        {"<u></x></y></u><after/>", "T:after/\n"},
        {"<u><!-- </u> --></u><after/>", "T:after/\n"},
        {"<u><![CDATA[ </u> ]]></u><after/>", "T:after/\n"},
        {"<u>" + std::string(100000, 't') + "</u><after/>", "T:after/\n"},
        {long_name, "T:after/\n"},
        {"<u><v a='>'>t</v></u><after/>", "T:after/\n"},
        {"<u><v>", ""},
    };
    for (SOURCE s : SOURCES) {
        for (auto& c : cases) {
            DOC doc(c.doc, s);
            ASSERT_EQ(doc.next(), "T:u");
            doc.parser.skip_element("u", false, "test");
            EXPECT_EQ(doc.dump(), c.rest) << source_name(s) << ": " << c.doc.substr(0, 40);
        }
    }
}

TEST(XmlParserSkipElement, VerboseLineAlsoForSelfClosing) {
    DOC doc("<u/><after/>", MEMORY);
    ASSERT_EQ(doc.next(), "T:u/");
    ::testing::internal::CaptureStderr();
    doc.parser.skip_element(doc.parser.last_item, true, "APP_INIT_DATA::parse");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<u/>' in APP_INIT_DATA::parse; skipping\n");
    EXPECT_EQ(doc.next(), "T:after/");
}

TEST(XmlParserSkipElement, DeepNestingDoesNotExhaustTheStack) {
    const int depth = 100000;
    std::string text = "<u>";
    for (int i = 0; i < depth; i++) text += "<d>";
    for (int i = 0; i < depth; i++) text += "</d>";
    text += "</u><after/>";
    DOC doc(text, MEMORY);
    ASSERT_EQ(doc.next(), "T:u");
    // On a 1 MB stack, as a thread of the runtime might have: one frame per
    // level would need some 30 MB here.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    auto skip = [](void* arg) -> void* {
        static_cast<XML_PARSER*>(arg)->skip_element("u", false, "test");
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, skip, &doc.parser), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(doc.next(), "T:after/");
}

// A memory text is scanned span by span; the character scan of the same
// text must give the same result, buffer, kind of item, position and
// overflow count at every step, for every buffer size around the limits.
TEST(XmlParserSpanScan, AgreesWithTheCharacterScan) {
    const char* pieces[] = {"<",    ">",     "/",    " ",         "\t", "\n",   "!--",     "-->",
                            "-",    "]",     "]]>",  "![CDATA[",  "a",  "name", "x='1/2'", "\xFF",
                            "\xE9", "&amp;", "<!--", "<![CDATA[", "</", "/>",   "?xml"};
    const int sizes[] = {16, 17, 18, 19, 20, 24, 25, 32, 256, 4096};
    unsigned seed = 1;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int count = 1 + static_cast<int>(next() % 40);
        for (int i = 0; i < count; i++) {
            // Long runs cross the buffer limits of the small sizes.
            if (next() % 8 == 0) text += std::string(next() % 40, "x -]/"[next() % 5]);
            text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        }
        int size = sizes[next() % (sizeof sizes / sizeof sizes[0])];
        TEXT_STREAM span_stream, char_stream;
        span_stream.attach_read_buffer(text.c_str());
        char_stream.attach_read_buffer(text.c_str());
        XML_PARSER span(&span_stream), chars(&char_stream);
        chars.span_scan = false;
        std::vector<char> span_buf(size, 'u'), char_buf(size, 'u');
        for (int step = 0; step < 200 && *span_stream.read_cursor; step++) {
            bool span_tag = false, char_tag = false;
            int r = span.scan_item(span_buf.data(), size, span_tag);
            int c = chars.scan_item(char_buf.data(), size, char_tag);
            std::string where =
                "size " + std::to_string(size) + ", step " + std::to_string(step) + ": " + text;
            ASSERT_EQ(r, c) << where;
            ASSERT_STREQ(span_buf.data(), char_buf.data()) << where;
            if (r != XML_PARSER::SCAN_EOF && r != XML_PARSER::SCAN_OVERFLOW) {
                ASSERT_EQ(span_tag, char_tag) << where;
            }
            ASSERT_EQ(span_stream.read_cursor - text.c_str(),
                      char_stream.read_cursor - text.c_str())
                << where;
            ASSERT_EQ(span.overflow_count, chars.overflow_count) << where;
        }
    }
}
