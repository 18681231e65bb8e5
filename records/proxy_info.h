// PROXY_INFO: the client's HTTP and SOCKS proxy settings with credentials
// and the no-proxy list, as the "proxy_info" element of the init data. The
// passwords are written to that file only: nothing here logs any field.
// A plain value.
#pragma once

class XML_PARSER;
class TEXT_STREAM;

struct PROXY_INFO {
    bool present;  // a server name is set; derived at the end of a parse
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];
    int autodetect_protocol;
    char autodetect_server_name[256];  // empty: no proxy was detected
    int autodetect_port;

    // Everything empty, false or 0, the three ports 80.
    void clear();

    // Reads after "<proxy_info>" up to its end tag; every field starts at 0
    // or empty (ports too) and the autodetect elements are not read. 0 or
    // RC_XML_PARSE; on RC_XML_PARSE present is not derived.
    [[nodiscard]] int parse(XML_PARSER& xp);

    // parse, then on success sets the use flags that the given server and
    // user names imply (flags already set stay set).
    [[nodiscard]] int parse_and_infer(XML_PARSER& xp);

    // User names and passwords are escaped; autodetect lines only when a
    // server was detected. 0.
    int write(TEXT_STREAM& out) const;
};
