// PROXY_INFO read from and written to its element, and the flags inferred
// from what is present.
#include "records/proxy_info.h"

#include <cstring>

#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

// Turns proxy settings into a proxy_info element and back, and derives what the element implies. A
// parse wipes the record, takes known elements one at a time until the end tag and derives present
// there; parse_and_infer runs that parse and then turns on the use flags. Writing escapes the
// texts and emits each flag as an empty element. Resetting through clear gives ports of 80, while
// a parse leaves a port that was not given at 0.
void PROXY_INFO::clear() {
    *this = PROXY_INFO{};
    // Must follow the reset above, which would put the ports back to 0.
    http_server_port = socks_server_port = autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    *this = PROXY_INFO{};
    // The caller has already consumed the start tag. When next_tag returns true before the end tag
    // was seen, the loop ends and RC_XML_PARSE is returned with the fields read so far kept.
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/proxy_info")) {
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        // A reader that returns true has dealt with the current tag. A tag that none of them takes
        // is passed over by the next turn of the loop.
        if (xp.read_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.read_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.read_bool("use_http_auth", use_http_auth)) continue;
        if (read_text_field(xp, "socks_server_name", socks_server_name, sizeof socks_server_name)) {
            continue;
        }
        if (xp.read_int("socks_server_port", socks_server_port)) continue;
        if (read_text_field(xp, "http_server_name", http_server_name, sizeof http_server_name))
            continue;
        if (xp.read_int("http_server_port", http_server_port)) continue;
        if (read_text_field(xp, "socks5_user_name", socks5_user_name, sizeof socks5_user_name))
            continue;
        if (read_text_field(xp, "socks5_user_passwd", socks5_user_passwd,
                            sizeof socks5_user_passwd)) {
            continue;
        }
        if (read_text_field(xp, "http_user_name", http_user_name, sizeof http_user_name)) continue;
        if (read_text_field(xp, "http_user_passwd", http_user_passwd, sizeof http_user_passwd))
            continue;
        if (read_text_field(xp, "no_proxy", no_proxy, sizeof no_proxy)) continue;
    }
    return RC_XML_PARSE;
}

int PROXY_INFO::parse_and_infer(XML_PARSER& xp) {
    int rc = parse(xp);
    // Returning here keeps a server name from a truncated element from switching its proxy on.
    if (rc) return rc;
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
    // A false flag writes nothing, which reads back as false because parse starts from a zeroed
    // record. The present field is not written, since parse derives it again.
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "", escaped_field(socks_server_name).c_str(),
        socks_server_port, escaped_field(http_server_name).c_str(), http_server_port,
        escaped_field(socks5_user_name).c_str(), escaped_field(socks5_user_passwd).c_str(),
        escaped_field(http_user_name).c_str(), escaped_field(http_user_passwd).c_str(),
        escaped_field(no_proxy).c_str());
    // The name decides, not the port: after clear the port is 80 although no server was detected.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, escaped_field(autodetect_server_name).c_str(), autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
