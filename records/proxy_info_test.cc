// Proxy settings: clearing, presence and inferred flags, exact writes,
// credentials with markup, and passwords kept out of standard error.
#include "records/proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/records_test_util.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Made-up credentials; compared without printing them.
constexpr const char* HTTP_PASSWORD = "s3cr<t&pw";
// Holds no markup characters, so it stands in the XML unchanged and can be searched for directly,
// unlike HTTP_PASSWORD with its "<" and "&".
constexpr const char* SOCKS_PASSWORD = "sock5-pa55";

// A record with both servers and all credentials set. It goes through clear first because a plain
// PROXY_INFO starts uninitialised. The flag use_socks_proxy stays false although a SOCKS server is
// named, which lets a test see that parse alone infers nothing.
PROXY_INFO sample_proxy() {
    PROXY_INFO p;
    p.clear();
    p.use_http_proxy = true;
    p.use_http_auth = true;
    bounded_copy(p.http_server_name, "proxy.example.org", sizeof p.http_server_name);
    p.http_server_port = 3128;
    bounded_copy(p.http_user_name, "ann & bob", sizeof p.http_user_name);
    bounded_copy(p.http_user_passwd, HTTP_PASSWORD, sizeof p.http_user_passwd);
    bounded_copy(p.socks_server_name, "socks.example.org", sizeof p.socks_server_name);
    p.socks_server_port = 1080;
    bounded_copy(p.socks5_user_name, "carol", sizeof p.socks5_user_name);
    bounded_copy(p.socks5_user_passwd, SOCKS_PASSWORD, sizeof p.socks5_user_passwd);
    bounded_copy(p.no_proxy, "localhost,.example.org", sizeof p.no_proxy);
    return p;
}

std::string write_proxy(const PROXY_INFO& p) {
    STRING_WRITER w;
    EXPECT_EQ(p.write(w.out), 0);
    return w.text();
}

// Used inside EXPECT_TRUE for passwords: a mismatch then reports only a false condition, where
// EXPECT_STREQ would print both strings.
bool same(const char* a, const char* b) {
    return strcmp(a, b) == 0;
}

}  // namespace

TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO p = sample_proxy();
    // The sample leaves this field at 0, so it needs another value here for the check after clear
    // to prove a reset.
    p.autodetect_protocol = 2;
    p.clear();
    EXPECT_FALSE(p.present || p.use_http_proxy || p.use_http_auth || p.use_socks_proxy);
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_EQ(p.autodetect_port, 80);
    EXPECT_EQ(p.autodetect_protocol, 0);
    EXPECT_STREQ(p.http_user_passwd, "");
    EXPECT_STREQ(p.no_proxy, "");
}

TEST(ProxyInfo, EmptyElementZeroesEverythingPortsIncluded) {
    // Starting from a filled record shows that parse wipes old values. The ports must end at 0,
    // not at the 80 that clear gives.
    PROXY_INFO p = sample_proxy();
    STRING_PARSER sp("<proxy_info></proxy_info>", "proxy_info");
    ASSERT_EQ(p.parse(sp.xp), 0);
    EXPECT_FALSE(p.present || p.use_http_proxy || p.use_http_auth || p.use_socks_proxy);
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);
    EXPECT_EQ(p.autodetect_port, 0);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_TRUE(same(p.http_user_passwd, ""));
}

TEST(ProxyInfo, PresenceAndInferredFlags) {
    // Each row gives the element's content, then the flags expected from parse and from
    // parse_and_infer. With only an HTTP user name, for instance, present is false and no flag is
    // set by parse, but inference turns on use_http_auth.
    struct {
        const char* body;
        bool present;
        bool http, socks, auth;              // after parse
        bool http_inf, socks_inf, auth_inf;  // after parse_and_infer
    } cases[] = {
        {"<socks_server_name>s</socks_server_name>", true, 0, 0, 0, 0, 1, 0},
        {"<http_server_name>h</http_server_name>", true, 0, 0, 0, 1, 0, 0},
        {"<http_user_name>u</http_user_name>", false, 0, 0, 0, 0, 0, 1},
        {"<use_socks_proxy/>", false, 0, 1, 0, 0, 1, 0},  // set flags stay set
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string xml = std::string("<proxy_info>") + c.body + "</proxy_info>";
        // Left uninitialised on purpose of the checks below: parse has to set each flag itself,
        // also for the empty body.
        PROXY_INFO p;
        STRING_PARSER sp(xml, "proxy_info");
        ASSERT_EQ(p.parse(sp.xp), 0);
        EXPECT_EQ(p.present, c.present);
        EXPECT_EQ(p.use_http_proxy, c.http);
        EXPECT_EQ(p.use_socks_proxy, c.socks);
        EXPECT_EQ(p.use_http_auth, c.auth);
        // The second reading needs its own parser, since the first one has already consumed its
        // input.
        PROXY_INFO q;
        STRING_PARSER sq(xml, "proxy_info");
        ASSERT_EQ(q.parse_and_infer(sq.xp), 0);
        EXPECT_EQ(q.use_http_proxy, c.http_inf);
        EXPECT_EQ(q.use_socks_proxy, c.socks_inf);
        EXPECT_EQ(q.use_http_auth, c.auth_inf);
    }
}

TEST(ProxyInfo, WritesExactFormatAndReadsBackEveryField) {
    PROXY_INFO p = sample_proxy();
    std::string text = write_proxy(p);
    // The golden text holds the escaped password; EXPECT_TRUE keeps a
    // mismatch from printing it.
    EXPECT_TRUE(text == read_testdata("proxy_info.xml"));

    // Reads the text just written, so escaping and unescaping are checked as a pair on top of the
    // comparison with the fixture.
    PROXY_INFO back;
    STRING_PARSER sp(text, "proxy_info");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_TRUE(back.present);
    EXPECT_TRUE(back.use_http_proxy);
    EXPECT_TRUE(back.use_http_auth);
    // The SOCKS server name is present in the text, yet the flag stays false because parse does
    // not infer it.
    EXPECT_FALSE(back.use_socks_proxy);
    EXPECT_STREQ(back.http_server_name, p.http_server_name);
    EXPECT_EQ(back.http_server_port, 3128);
    EXPECT_STREQ(back.http_user_name, "ann & bob");
    EXPECT_TRUE(same(back.http_user_passwd, HTTP_PASSWORD));
    EXPECT_STREQ(back.socks_server_name, p.socks_server_name);
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_STREQ(back.socks5_user_name, "carol");
    EXPECT_TRUE(same(back.socks5_user_passwd, SOCKS_PASSWORD));
    EXPECT_STREQ(back.no_proxy, p.no_proxy);
    // Writing the record that was read must give the same bytes again. The autodetect fields
    // differ between the two records (port 80 against 0), but with no server name they are not
    // written.
    EXPECT_TRUE(write_proxy(back) == text);
}

TEST(ProxyInfo, CredentialsWithMarkupAndControlBytesReadBackUnchanged) {
    PROXY_INFO p;
    p.clear();
    // Starts with a tab, so trimming of the text would show, and mixes markup, a byte above 0x7F
    // and both kinds of quote.
    const char* odd = "\t<a&b>\xE9\"'x";
    bounded_copy(p.socks5_user_passwd, odd, sizeof p.socks5_user_passwd);
    // This name already looks like an entity. Its "&" is written as "&amp;", giving "&amp;amp;",
    // and decoding exactly once must bring back "&amp;" and not a bare "&".
    bounded_copy(p.socks5_user_name, "&amp;", sizeof p.socks5_user_name);
    std::string text = write_proxy(p);
    EXPECT_NE(text.find("<socks5_user_name>&amp;amp;</socks5_user_name>"), std::string::npos);
    PROXY_INFO back;
    STRING_PARSER sp(text, "proxy_info");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_TRUE(same(back.socks5_user_passwd, odd));
    EXPECT_STREQ(back.socks5_user_name, "&amp;");
}

TEST(ProxyInfo, CredentialsLongerThanTheFieldOnceEscapedReadBack) {
    PROXY_INFO p;
    p.clear();
    // Each "&" takes five bytes as "&amp;", so 52 of them become 260 bytes, more than the 256 of
    // the field, though the decoded text fits easily. The second password has 255 bytes, which
    // with its NUL fills the field exactly.
    const std::string ampersands(52, '&');
    const std::string all_escaped(255, '\xE9');
    bounded_copy(p.http_user_passwd, ampersands.c_str(), sizeof p.http_user_passwd);
    bounded_copy(p.socks5_user_passwd, all_escaped.c_str(), sizeof p.socks5_user_passwd);
    PROXY_INFO back;
    STRING_PARSER sp(write_proxy(p), "proxy_info");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_TRUE(same(back.http_user_passwd, ampersands.c_str()));
    EXPECT_TRUE(same(back.socks5_user_passwd, all_escaped.c_str()));
}

TEST(ProxyInfo, AutodetectLinesOnlyWhenDetectedAndNeverRead) {
    PROXY_INFO p;
    p.clear();
    // After clear autodetect_port is 80, so this also shows that a port without a server name
    // writes no lines.
    EXPECT_EQ(write_proxy(p).find("autodetect"), std::string::npos);
    p.autodetect_protocol = 1;
    bounded_copy(p.autodetect_server_name, "wpad.example.org", sizeof p.autodetect_server_name);
    p.autodetect_port = 8080;
    std::string text = write_proxy(p);
    // One search over the joined lines pins their order too: after no_proxy and directly before
    // the end tag.
    EXPECT_NE(text.find("    <no_proxy></no_proxy>\n"
                        "    <autodetect_protocol>1</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad.example.org</autodetect_server_name>\n"
                        "    <autodetect_port>8080</autodetect_port>\n"
                        "</proxy_info>\n"),
              std::string::npos);
    PROXY_INFO back;
    STRING_PARSER sp(text, "proxy_info");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_EQ(back.autodetect_protocol, 0);
    EXPECT_STREQ(back.autodetect_server_name, "");
    // A parse leaves 0 here, neither the 8080 in the text nor the 80 of clear.
    EXPECT_EQ(back.autodetect_port, 0);
}

TEST(ProxyInfo, TruncatedElementKeepsFieldsAndDerivesNothing) {
    PROXY_INFO p;
    // The input stops inside the port's text, after a complete server name, so the name is kept
    // although the parse fails.
    STRING_PARSER sp("<proxy_info><http_server_name>h</http_server_name><http_server_port>8",
                     "proxy_info");
    EXPECT_EQ(p.parse(sp.xp), RC_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "h");
    // The name is set, but present is derived only at the end tag, which never came.
    EXPECT_FALSE(p.present);
    PROXY_INFO q;
    // Here the input ends between two elements. The name was read, and the flag must still stay
    // false because inference is skipped after a failed parse.
    STRING_PARSER sq("<proxy_info><http_server_name>h</http_server_name>", "proxy_info");
    EXPECT_EQ(q.parse_and_infer(sq.xp), RC_XML_PARSE);
    EXPECT_FALSE(q.use_http_proxy);
}

TEST(ProxyInfo, PasswordsNeverReachStandardError) {
    // Besides the regular fields, the passwords appear inside an unknown element, in a text with a
    // child element, and as stray text, places where a reader might be tempted to quote its input
    // in a message.
    std::string xml = "<proxy_info><http_user_passwd>" + std::string(HTTP_PASSWORD) +
                      "</http_user_passwd><socks5_user_passwd>" + SOCKS_PASSWORD +
                      "</socks5_user_passwd><odd><http_user_passwd>" + HTTP_PASSWORD +
                      "<b/></http_user_passwd></odd>stray " + SOCKS_PASSWORD + "</proxy_info>";
    // Escaped in the input, as a writer would have put it there.
    size_t lt = xml.find("s3cr<t&pw");
    // Replaces both occurrences. The search may resume at the same position because the escaped
    // form no longer contains the raw one, so the loop ends.
    while (lt != std::string::npos) {
        xml.replace(lt, 9, "s3cr&lt;t&amp;pw");
        lt = xml.find("s3cr<t&pw", lt);
    }
    testing::internal::CaptureStderr();
    PROXY_INFO p;
    STRING_PARSER sp(xml, "proxy_info");
    // The result is kept and checked after the capture has ended; a fatal assertion in between
    // would leave standard error captured.
    int rc = p.parse_and_infer(sp.xp);
    std::string text = write_proxy(p);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    // Shows that the password really was read and written, so a silent standard error is not just
    // the effect of skipped input.
    EXPECT_TRUE(same(p.socks5_user_passwd, SOCKS_PASSWORD));
    EXPECT_NE(text.find(SOCKS_PASSWORD), std::string::npos);
    EXPECT_EQ(err.find(SOCKS_PASSWORD), std::string::npos);
    // This prefix is common to the raw and the escaped form, so either one would be found.
    EXPECT_EQ(err.find("s3cr"), std::string::npos);
    EXPECT_TRUE(err.empty());
}
