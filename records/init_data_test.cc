// The init data file: every element read, ordering and unknown elements,
// escaping, texts too long for their fields, and stable round trips.
#include "records/init_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/records_test_util.h"
#include "xml/base/error_codes.h"

namespace {

// A FILE positioned at the start of text; the caller closes it.
FILE* file_of(const std::string& text) {
    // tmpfile opens in binary mode, so bytes and line ends pass unchanged, and the file disappears
    // when it is closed.
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    // C requires a repositioning between writing and reading the same stream, and the reader
    // starts at the current position.
    rewind(f);
    return f;
}

// What is left of f from its current position.
std::string rest_of(FILE* f) {
    std::string text;
    // An int, not a char, so that the byte 0xFF is not mistaken for EOF.
    int c;
    while ((c = getc(f)) != EOF) text.push_back(static_cast<char>(c));
    return text;
}

// When rest is given, it receives what the reader left in the file, which shows exactly where
// reading stopped.
int parse_text(const std::string& text, APP_INIT_DATA& aid, std::string* rest = nullptr) {
    FILE* f = file_of(text);
    int rc = parse_init_data_file(f, aid);
    if (rest) *rest = rest_of(f);
    fclose(f);
    return rc;
}

std::string written(const APP_INIT_DATA& aid) {
    FILE* f = tmpfile();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(write_init_data_file(f, aid), 0);
    rewind(f);
    std::string text = rest_of(f);
    fclose(f);
    return text;
}

}  // namespace

TEST(InitData, RootAloneParsesToTheClearedRecord) {
    APP_INIT_DATA aid;
    // Both stale values have to vanish although the file names neither field: the parse clears the
    // record before it reads.
    aid.slot = 9;
    strcpy(aid.app_name, "stale");
    ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", aid), 0);
    EXPECT_EQ(aid.slot, 0);
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.fraction_done_start, 0);
    EXPECT_EQ(aid.fraction_done_end, 1.0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.shm_key, 0);
}

// Apart from a few repeats the numbers differ, so table rows with swapped members would show up.
// The fractions, such as 20.25 and 4.125, are exact in binary, which allows comparing doubles with
// EXPECT_EQ.
TEST(InitData, EveryScalarElementIsRead) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_text(read_testdata("init_data_full.xml"), aid), 0);
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 16);
    EXPECT_EQ(aid.release, 3);
    EXPECT_EQ(aid.app_version, 812);
    EXPECT_STREQ(aid.app_name, "example_app");
    EXPECT_STREQ(aid.symstore, "http://symbols.example.org/");
    EXPECT_STREQ(aid.acct_mgr_url, "http://am.example.org/");
    EXPECT_EQ(aid.userid, 101);
    EXPECT_EQ(aid.teamid, 202);
    EXPECT_EQ(aid.hostid, 303);
    // Decoded twice: "&amp;amp;" reaches the record as "&".
    EXPECT_STREQ(aid.user_name, "Ann & Bob");
    EXPECT_STREQ(aid.team_name, "R&D");
    EXPECT_STREQ(aid.project_dir, "/var/lib/client/projects/example.org");
    EXPECT_STREQ(aid.dravo_dir, "/var/lib/client");
    EXPECT_STREQ(aid.authenticator, "0123456789abcdef");
    EXPECT_STREQ(aid.wu_name, "wu_17");
    EXPECT_STREQ(aid.result_name, "wu_17_0");
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.slot, 4);
    EXPECT_EQ(aid.client_pid, 4242);
    EXPECT_EQ(aid.user_total_credit, 1000.5);
    EXPECT_EQ(aid.user_expavg_credit, 20.25);
    EXPECT_EQ(aid.host_total_credit, 300.75);
    EXPECT_EQ(aid.host_expavg_credit, 4.125);
    EXPECT_EQ(aid.resource_share_fraction, 0.5);
    EXPECT_EQ(aid.rsc_fpops_est, 1e12);
    EXPECT_EQ(aid.rsc_fpops_bound, 1e13);
    EXPECT_EQ(aid.rsc_memory_bound, 536870912);
    EXPECT_EQ(aid.rsc_disk_bound, 1073741824);
    EXPECT_EQ(aid.computation_deadline, 1790000000);
    EXPECT_EQ(aid.wu_cpu_time, 123.5);
    EXPECT_EQ(aid.starting_elapsed_time, 456.25);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_EQ(aid.checkpoint_period, 60);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 2);
    EXPECT_EQ(aid.gpu_usage, 0.5);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_EQ(aid.fraction_done_start, 0.25);
    EXPECT_EQ(aid.fraction_done_end, 0.75);
    EXPECT_TRUE(aid.vbox_window);
}

// Also covers an XML declaration before the root, which is passed over, and the empty element
// <app_name/>, which reads as an empty text.
TEST(InitData, OrderRepeatsUnknownElementsAndBadNumbers) {
    APP_INIT_DATA aid;
    std::string rest;
    const char* text =
        "<?xml version=\"1.0\"?>\n"
        "<app_init_data>\n"
        "<slot>1</slot>\n"
        "<unknown><slot>99</slot><deep><x>1</x></deep></unknown>\n"
        "<app_name/>\n"
        "<hostid>12abc</hostid>\n"
        "<userid>5</userid>\n"
        "<slot>2</slot>\n"
        "</app_init_data>\n"
        "after";
    ASSERT_EQ(parse_text(text, aid, &rest), 0);
    EXPECT_EQ(aid.slot, 2) << "the last occurrence wins; the unknown element's child is skipped";
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_EQ(aid.hostid, 0) << "a malformed number leaves the field";
    EXPECT_EQ(aid.userid, 5) << "parsing goes on after it";
    EXPECT_EQ(rest, "\nafter") << "reading stops at the end tag";
}

TEST(InitData, MissingRootOrEndFailsKeepingWhatWasRead) {
    APP_INIT_DATA aid;
    aid.slot = 3;
    EXPECT_EQ(parse_text("<other>\n<slot>1</slot>\n</other>\n", aid), RC_XML_PARSE);
    EXPECT_EQ(aid.slot, 3) << "untouched without the root";
    EXPECT_EQ(parse_text("", aid), RC_XML_PARSE);

    // The input breaks off inside a tag. The two fields before the break stay, and so does the 1.0
    // that is set before the first element is read.
    EXPECT_EQ(parse_text("<app_init_data>\n<slot>6</slot>\n<userid>8</userid>\n<hos", aid),
              RC_XML_PARSE);
    EXPECT_EQ(aid.slot, 6);
    EXPECT_EQ(aid.userid, 8);
    EXPECT_EQ(aid.fraction_done_end, 1.0);
}

TEST(InitData, ProjectPreferencesAreKeptRawWithTheirTags) {
    APP_INIT_DATA aid;
    const char* text =
        "<app_init_data>\n"
        "<project_preferences>\n"
        "  <color>blue</color>\n"
        "  <nested><a>1</a></nested>\n"
        "kept</project_preferences>\n"
        "<slot>5</slot>\n"
        "</app_init_data>\n";
    ASSERT_EQ(parse_text(text, aid), 0);
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n  <color>blue</color>\n  <nested><a>1</a></nested>\n"
                 "kept</project_preferences>\n");
    EXPECT_EQ(aid.slot, 5) << "the parser goes on right after the raw text";

    // Written again, it reads back the same, round after round: it no longer
    // nests itself one level deeper each time.
    APP_INIT_DATA again;
    ASSERT_EQ(parse_text(written(aid), again), 0);
    ASSERT_NE(again.project_preferences, nullptr);
    EXPECT_STREQ(again.project_preferences, aid.project_preferences);
    EXPECT_EQ(written(again), written(aid));

    // A text that does not carry the element's tags is written inside them.
    APP_INIT_DATA bare;
    bare.project_preferences = strdup("<color>red</color>\n");
    EXPECT_NE(written(bare).find("<project_preferences>\n<color>red</color>\n"
                                 "</project_preferences>\n"),
              std::string::npos);
}

// Lines do not matter: what follows the end tag on its line is read by the
// parser, and an end tag on a long line is found wherever it stands.
TEST(InitData, ProjectPreferencesEndWhereverTheEndTagIs) {
    // With 240 characters in front, the 22 characters of the end tag run from position 240 to 261,
    // across the 256 mark where a reader working in chunks of that size would split it.
    const std::string long_text(240, 'x');
    struct CASE {
        std::string prefs;  // from just after the start tag
        std::string stored;
    } cases[] = {
        {"<a>1</a></project_preferences><slot>5</slot>\n",
         "<project_preferences>\n<a>1</a></project_preferences>\n"},
        {long_text + "</project_preferences><slot>5</slot>\n",
         "<project_preferences>\n" + long_text + "</project_preferences>\n"},
    };
    // No newline follows the start tag in these cases, so the stored text has just the one that
    // belongs to the rebuilt tag.
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        ASSERT_EQ(parse_text(
                      "<app_init_data><project_preferences>" + c.prefs + "</app_init_data>\n", aid),
                  0)
            << c.prefs;
        ASSERT_NE(aid.project_preferences, nullptr);
        EXPECT_EQ(std::string(aid.project_preferences), c.stored);
        EXPECT_EQ(aid.slot, 5) << c.prefs;
    }
}

// The writer sizes its buffers for the escaped form, which for names in
// other scripts is several times the 256-byte field.
TEST(InitData, NamesWhoseEscapedFormOutgrowsTheFieldSurviveARoundTrip) {
    // Each character is three bytes, 45 in all. Every byte becomes an entity of six characters,
    // such as "&#228;", which gives 270.
    std::string cjk;
    for (int i = 0; i < 15; i++) cjk += "\xE4\xB8\xAD";
    // The other escaped lengths are 1530 for 255 bytes of 0xE9, the longest name the field can
    // hold; 500 for 100 ampersands at five characters each; and 321 for 80 times "&lt;" and an x.
    const std::string values[] = {cjk, std::string(255, '\xE9'), std::string(100, '&'),
                                  std::string(80, '<') + "x"};
    for (const std::string& v : values) {
        APP_INIT_DATA aid;
        strcpy(aid.user_name, v.c_str());
        strcpy(aid.team_name, v.c_str());
        std::string text = written(aid);
        // The distance counts the 11 characters of the start tag as well, so the shortest case,
        // the CJK name, measures 281.
        ASSERT_GT(text.find("</user_name>") - text.find("<user_name>"), 256u) << v;
        APP_INIT_DATA back;
        ASSERT_EQ(parse_text(text, back), 0) << v;
        EXPECT_EQ(std::string(back.user_name), v);
        EXPECT_EQ(std::string(back.team_name), v);
    }
}

// The client escapes these two names twice ("&amp;#20013;"): the 15 CJK
// characters read back, and a name that does not fit once decoded twice is
// refused with its field's limit.
TEST(InitData, NamesTheClientEscapedTwiceReadBack) {
    // The first decoding turns "&amp;#228;" into "&#228;", the second into the byte 0xE4. The name
    // takes 450 characters in the file, 270 after one decoding and 45 after two, so only the final
    // form fits the field.
    std::string cjk, twice;
    for (int i = 0; i < 15; i++) {
        cjk += "\xE4\xB8\xAD";
        twice += "&amp;#228;&amp;#184;&amp;#173;";
    }
    std::string long_twice;
    // Decodes to 256 times "u", one more than the field can hold beside its null.
    for (int i = 0; i < 256; i++) long_twice += "&amp;#117;";
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_text("<app_init_data>\n<user_name>" + twice + "</user_name>\n<team_name>" +
                             long_twice + "</team_name>\n<slot>5</slot>\n</app_init_data>\n",
                         aid),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<team_name> longer than 255 characters: not taken\n");
    EXPECT_EQ(std::string(aid.user_name), cjk);
    EXPECT_STREQ(aid.team_name, "");
    EXPECT_EQ(aid.slot, 5);
}

// A text that does not fit its field even decoded is refused whole: the
// field keeps what it held, the reader says so, and the rest is read.
TEST(InitData, TextLongerThanItsFieldIsRefusedNotCut) {
    // The first user_name fits and is stored; the second is one character too long and must leave
    // it alone, although a later value that fits would replace it. The other two fields have no
    // earlier value and stay empty.
    const std::string text = "<app_init_data>\n<user_name>first</user_name>\n<user_name>" +
                             std::string(256, 'u') + "</user_name>\n<wu_name>" +
                             std::string(200, 'w') + std::string(100, '\xE9') +
                             "</wu_name>\n<gpu_type>" + std::string(3000, 'g') +
                             "</gpu_type>\n<slot>5</slot>\n</app_init_data>\n";
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    int rc = parse_text(text, aid);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(aid.user_name, "first");
    EXPECT_STREQ(aid.wu_name, "");
    EXPECT_STREQ(aid.gpu_type, "");
    EXPECT_EQ(aid.slot, 5);
    // The exact comparison also shows that a refused element is not reported a second time as an
    // unknown one.
    EXPECT_EQ(err,
              "<user_name> longer than 255 characters: not taken\n"
              "<wu_name> longer than 255 characters: not taken\n"
              "<gpu_type> longer than 63 characters: not taken\n");
}

// The error returns before anything is stored, so the pointer is still the null that clearing gave
// it.
TEST(InitData, ProjectPreferencesWithoutEndFail) {
    APP_INIT_DATA aid;
    EXPECT_EQ(parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", aid), RC_XML_PARSE);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST(InitData, ClearedRecordWritesNoOptionalElements) {
    APP_INIT_DATA aid;
    std::string text = written(aid);
    std::string golden = read_testdata("init_data_cleared.txt");
    // The golden file covers only the beginning of the output. The nested records come after it
    // and are not compared here; below, only the closing tag is checked.
    ASSERT_GE(text.size(), golden.size());
    EXPECT_EQ(text.substr(0, golden.size()), golden);
    const std::string end = "</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    for (const char* tag : {"<app_name>", "<symstore>", "<acct_mgr_url>", "<project_preferences>",
                            "<team_name>", "<user_name>", "<project_dir>", "<dravo_dir>",
                            "<authenticator>", "<wu_name>", "<result_name>"}) {
        EXPECT_EQ(text.find(tag), std::string::npos) << tag;
    }
}

TEST(InitData, WriteParseWriteIsStable) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_text(read_testdata("init_data_full.xml"), aid), 0);
    strcpy(aid.user_name, "A & <B> caf\xc3\xa9");
    std::string first = written(aid);
    // Escaped twice, as the client writes it and the reader decodes it.
    EXPECT_NE(first.find("<user_name>A &amp;amp; &amp;lt;B> caf&amp;#195;&amp;#169;</user_name>"),
              std::string::npos)
        << first;
    APP_INIT_DATA back;
    ASSERT_EQ(parse_text(first, back), 0);
    EXPECT_STREQ(back.user_name, aid.user_name) << "an escaped name survives the round trip";
    EXPECT_STREQ(back.team_name, "R&D");
    EXPECT_EQ(written(back), first);
}

TEST(InitData, CopiesOwnTheirPreferences) {
    APP_INIT_DATA a;
    // strdup allocates with malloc, which matches the free in the destructor; a text from new
    // would not.
    a.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    a.slot = 7;
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.slot, 7);

    APP_INIT_DATA c;
    // Gives the target a text of its own, so the assignment has something to release before it
    // takes the copy.
    c.project_preferences = strdup("old");
    c = a;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    // Assignment through a reference to the same object is still self-assignment; without the
    // early return the text would be freed and then read.
    APP_INIT_DATA& alias = c;
    c = alias;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);

    // A source without preferences has to remove the target's text, not leave it standing.
    APP_INIT_DATA none;
    c = none;
    EXPECT_EQ(c.project_preferences, nullptr);
}

// A scalar follows each nested element, so a record that read past its own end tag would swallow
// the scalar and the check on it would fail.
TEST(InitData, NestedRecordsAreReadInPlaceAndWrittenBack) {
    APP_INIT_DATA aid;
    const char* text =
        "<app_init_data>\n"
        "<host_info>\n<p_ncpus>8</p_ncpus>\n<os_name>Linux</os_name>\n</host_info>\n"
        "<slot>1</slot>\n"
        "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.example.org</http_server_name>\n"
        "<http_server_port>3128</http_server_port>\n</proxy_info>\n"
        "<userid>2</userid>\n"
        "<global_preferences>\n<disk_max_used_gb>7.5</disk_max_used_gb>\n</global_preferences>\n"
        "<hostid>3</hostid>\n"
        "</app_init_data>\n";
    ASSERT_EQ(parse_text(text, aid), 0);
    EXPECT_EQ(aid.host_info.p_ncpus, 8);
    EXPECT_STREQ(aid.host_info.os_name, "Linux");
    EXPECT_STREQ(aid.proxy_info.http_server_name, "proxy.example.org");
    EXPECT_EQ(aid.proxy_info.http_server_port, 3128);
    EXPECT_EQ(aid.global_prefs.disk_max_used_gb, 7.5);
    EXPECT_EQ(aid.slot, 1);
    EXPECT_EQ(aid.userid, 2);
    EXPECT_EQ(aid.hostid, 3) << "each nested record ends at its own end tag";

    APP_INIT_DATA back;
    ASSERT_EQ(parse_text(written(aid), back), 0);
    EXPECT_EQ(back.host_info.p_ncpus, 8);
    EXPECT_STREQ(back.proxy_info.http_server_name, "proxy.example.org");
    EXPECT_EQ(back.global_prefs.disk_max_used_gb, 7.5);
    // Comparing the two texts covers whatever the nested records write, not only the few fields
    // checked above.
    EXPECT_EQ(written(back), written(aid));

    // The copy carries the nested records as whole values.
    APP_INIT_DATA copy(aid);
    EXPECT_EQ(copy.host_info.p_ncpus, 8);
    EXPECT_EQ(copy.global_prefs.disk_max_used_gb, 7.5);
}

// The account key and the proxy passwords travel in the file because the
// client and the application speak that format; no message may show them,
// not even the messages about stray text and unknown elements around them.
TEST(InitData, SecretsReachTheFileButNeverStandardError) {
    const char* auth = "a9e1Secret0Key77";
    const char* http_pw = "HttpPw_4242";
    const char* socks_pw = "SocksPw_1717";
    std::string xml = std::string("<app_init_data>\nstray words\n<authenticator>") + auth +
                      "</authenticator>\n<mystery>" + auth + "</mystery>\n" + "<authenticator>" +
                      auth + "<b/></authenticator>\n" +
                      "<proxy_info>\n<http_server_name>proxy.example</http_server_name>\n" +
                      "<http_user_passwd>" + http_pw + "</http_user_passwd>\n" +
                      "<socks5_user_passwd>" + socks_pw + "</socks5_user_passwd>\n" + "<odd>" +
                      http_pw + "</odd>\n</proxy_info>\n</app_init_data>\n";
    testing::internal::CaptureStderr();
    APP_INIT_DATA aid;
    int rc = parse_text(xml, aid);
    std::string text = written(aid);
    APP_INIT_DATA again;
    int rc2 = parse_text(text, again);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_FALSE(err.empty()) << "the stray text and the unknown element are reported";
    for (const char* secret : {auth, http_pw, socks_pw}) {
        // Compared without printing either text, so a failure shows no secret.
        EXPECT_TRUE(text.find(secret) != std::string::npos) << "a secret is missing from the file";
        EXPECT_TRUE(err.find(secret) == std::string::npos) << "a secret reached standard error";
    }
    EXPECT_TRUE(strcmp(again.proxy_info.socks5_user_passwd, socks_pw) == 0);
    EXPECT_TRUE(strcmp(again.authenticator, auth) == 0);
}
