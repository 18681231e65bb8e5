// init_data.xml and the records nested in it, read the way the runtime
// reads the file and written back the way a client writes it, which must
// read back the same; and a global preferences file read for a host venue.
// Input: one byte that chooses, then the document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "records/global_prefs.h"
#include "records/init_data.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// Every text field stays terminated inside its own buffer, whatever the
// input: a writer would otherwise run on into the next field.
template <size_t N>
void check_text(const char (&field)[N]) {
    check(strnlen(field, N) < N);
}

void check_texts(const APP_INIT_DATA& a) {
    check_text(a.app_name);
    check_text(a.symstore);
    check_text(a.acct_mgr_url);
    check_text(a.user_name);
    check_text(a.team_name);
    check_text(a.project_dir);
    check_text(a.dravo_dir);
    check_text(a.wu_name);
    check_text(a.result_name);
    check_text(a.authenticator);
    check_text(a.gpu_type);
    const HOST_INFO& h = a.host_info;
    check_text(h.domain_name);
    check_text(h.ip_addr);
    check_text(h.host_cpid);
    check_text(h.p_vendor);
    check_text(h.p_model);
    check_text(h.p_features);
    check_text(h.os_name);
    check_text(h.os_version);
    check_text(h.product_name);
    check_text(h.virtualbox_version);
    const PROXY_INFO& p = a.proxy_info;
    check_text(p.http_server_name);
    check_text(p.http_user_name);
    check_text(p.http_user_passwd);
    check_text(p.socks_server_name);
    check_text(p.socks5_user_name);
    check_text(p.socks5_user_passwd);
    check_text(p.no_proxy);
    check_text(p.autodetect_server_name);
}

std::string written(const APP_INIT_DATA& aid) {
    char* out = nullptr;
    size_t out_size = 0;
    FILE* w = open_memstream(&out, &out_size);
    if (!w) return "";
    (void)write_init_data_file(w, aid);
    fclose(w);
    std::string text(out, out_size);
    free(out);
    return text;
}

void parse_init_data(const std::string& doc) {
    FILE* f = memory_file(doc);
    if (!f) return;
    APP_INIT_DATA aid;
    aid.clear();
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    check_texts(aid);
    // Whatever was read, also from a file cut short, must write out, and
    // what is written must read back as it was: written again, it gives the
    // same text. A NUL byte inside the project preferences shortens a line
    // the raw copy keeps, so such inputs are only written.
    std::string once = written(aid);
    if (doc.find('\0') == std::string::npos) {
        FILE* again = memory_file(once);
        if (again) {
            APP_INIT_DATA back;
            check(parse_init_data_file(again, back) == 0);
            fclose(again);
            check(written(back) == once);
        }
    }
    (void)rc;
    // A copy owns its own preferences text.
    APP_INIT_DATA copy;
    copy = aid;
}

void parse_prefs(const std::string& doc, const char* venue) {
    TEXT_STREAM ts;
    ts.attach_read_buffer(doc.c_str());
    XML_PARSER xp(&ts);
    GLOBAL_PREFS prefs;
    PREFS_GIVEN_MASK mask;
    bool found_venue = false;
    (void)prefs.parse(xp, venue, found_venue, mask);
    char out[65536];
    TEXT_STREAM w;
    w.attach_write_buffer(out, sizeof out);
    (void)prefs.write(w);
    (void)prefs.write_subset(w, mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string doc = input_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            parse_init_data(doc);
            break;
        case 1:
            parse_prefs(doc, "home");
            break;
        default:
            parse_prefs(doc, "");
            break;
    }
    return 0;
}
