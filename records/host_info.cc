// HOST_INFO read from and written to its XML element, and the CPU
// benchmarks element.
#include "records/host_info.h"

#include <cmath>
#include <cstring>

#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

// Moves HOST_INFO between its fields and XML. parse walks the tags of an element and fills the
// fields it finds, and write puts the element out again with its texts escaped. Neither parse nor
// parse_cpu_benchmarks resets the record first, so clear has to run before a record is used again
// for another host. The two benchmark functions work on a plain FILE and depend on one figure per
// line. The constructor zeroes cpu_opencl_prop itself because clear leaves its contents alone.
HOST_INFO::HOST_INFO() : cpu_opencl_prop() {
    clear();
}

// Texts are emptied by their first byte only; the bytes behind it keep their old content.
void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = ip_addr[0] = host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = p_model[0] = p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = 0;
    d_total = d_free = 0;
    os_name[0] = os_version[0] = product_name[0] = virtualbox_version[0] = 0;
    // Marks the property contents as not valid, so write leaves them out although they are still
    // in the record.
    have_cpu_opencl_prop = false;
}

// Each reader reports whether it dealt with the current tag, and a hit moves on to the next one.
// Only the end tag gives success; running out of input ends in the error below. An unknown tag is
// not skipped as a whole, so its children are compared with the field names too.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/host_info")) return 0;
        // Benchmark figures are speeds: a negative one is taken as its size.
        if (xp.read_double("p_fpops", p_fpops)) {
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (xp.read_double("p_iops", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (xp.read_double("p_membw", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        // Stored with its sign, unlike the three speeds above.
        if (xp.read_double("p_calculated", p_calculated)) continue;
        if (xp.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        // Has to stay below the benchmark reads and above all others. m_cache is therefore not
        // taken in this mode, although the cpu_benchmarks element carries it.
        if (benchmarks_only) continue;

        if (xp.read_int("timezone", timezone)) continue;
        if (read_text_field(xp, "domain_name", domain_name, sizeof domain_name)) continue;
        if (read_text_field(xp, "ip_addr", ip_addr, sizeof ip_addr)) continue;
        if (read_text_field(xp, "host_cpid", host_cpid, sizeof host_cpid)) continue;
        if (xp.read_int("p_ncpus", p_ncpus)) continue;
        if (read_text_field(xp, "p_vendor", p_vendor, sizeof p_vendor)) continue;
        if (read_text_field(xp, "p_model", p_model, sizeof p_model)) continue;
        // The result is kept because a refused text also counts as handled, while only a taken one
        // is converted: \"SSE2 AVX\" becomes \"sse2 avx\". Comparing with A to Z keeps the
        // conversion independent of the locale.
        if (TEXT_READ t = read_text_field(xp, "p_features", p_features, sizeof p_features)) {
            // A refused text leaves the earlier one, already in lower case.
            for (char* p = p_features; t == TEXT_TAKEN && *p; p++) {
                if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
            }
            continue;
        }
        if (xp.read_double("m_nbytes", m_nbytes)) continue;
        if (xp.read_double("m_cache", m_cache)) continue;
        if (xp.read_double("m_swap", m_swap)) continue;
        if (xp.read_double("d_total", d_total)) continue;
        if (xp.read_double("d_free", d_free)) continue;
        if (read_text_field(xp, "os_name", os_name, sizeof os_name)) continue;
        if (read_text_field(xp, "os_version", os_version, sizeof os_version)) continue;
        if (read_text_field(xp, "virtualbox_version", virtualbox_version,
                            sizeof virtualbox_version)) {
            continue;
        }
        if (!strcmp(xp.last_item, "coprocs")) {
            // A broken GPU list is no reason to drop the host description.
            (void)coprocs.parse(xp);
            continue;
        }
        if (!strcmp(xp.last_item, "cpu_opencl_prop")) {
            // The flag is only ever raised here, so a failed element does not withdraw an earlier
            // good one.
            if (cpu_opencl_prop.parse(xp, "/cpu_opencl_prop") == 0) have_cpu_opencl_prop = true;
            continue;
        }
    }
    return RC_XML_PARSE;
}

// Doubles are written with 17 significant digits, enough for a reader to get back exactly the same
// value.
int HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n",
                   escaped_field(domain_name).c_str(), escaped_field(ip_addr).c_str());
    }
    // The escaped texts are temporaries that live until this call ends. Keeping one of their c_str
    // pointers for a later statement would leave it dangling.
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%.17g</p_fpops>\n"
        "    <p_iops>%.17g</p_iops>\n"
        "    <p_membw>%.17g</p_membw>\n"
        "    <p_calculated>%.17g</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%.17g</m_nbytes>\n"
        "    <m_cache>%.17g</m_cache>\n"
        "    <m_swap>%.17g</m_swap>\n"
        "    <d_total>%.17g</d_total>\n"
        "    <d_free>%.17g</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        escaped_field(host_cpid).c_str(), p_ncpus, escaped_field(p_vendor).c_str(),
        escaped_field(p_model).c_str(), escaped_field(p_features).c_str(), p_fpops, p_iops, p_membw,
        p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
        escaped_field(os_name).c_str(), escaped_field(os_version).c_str());
    if (product_name[0]) {
        out.printf("    <product_name>%s</product_name>\n", escaped_field(product_name).c_str());
    }
    if (virtualbox_version[0]) {
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n",
                   escaped_field(virtualbox_version).c_str());
    }
    if (include_coprocs) coprocs.write(out, false);
    // Depends on the flag because the contents may be left over from before a clear.
    if (have_cpu_opencl_prop) cpu_opencl_prop.write(out, "cpu_opencl_prop");
    out.printf("</host_info>\n");
    return 0;
}

// Each figure gets a line of its own, which is the layout parse_cpu_benchmarks needs.
int HOST_INFO::write_cpu_benchmarks(FILE* f) const {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%.17g</p_fpops>\n"
            "    <p_iops>%.17g</p_iops>\n"
            "    <p_membw>%.17g</p_membw>\n"
            "    <p_calculated>%.17g</p_calculated>\n"
            "    <m_cache>%.17g</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    char line[256];
    // The first line is dropped whatever it holds; an empty file leaves all fields unchanged.
    if (!fgets(line, sizeof line, f)) return 0;
    // Ties each tag to the member it fills, so a further figure needs only a row here and a line
    // in the writer.
    struct {
        const char* tag;
        double* field;
    } const figures[] = {
        {"p_fpops", &p_fpops},           {"p_iops", &p_iops},   {"p_membw", &p_membw},
        {"p_calculated", &p_calculated}, {"m_cache", &m_cache},
    };
    while (fgets(line, sizeof line, f)) {
        // Reached when the start tag is not on the first line, for example after an XML
        // declaration.
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) break;
        for (const auto& fig : figures) {
            // Room for the longest tag: \"<p_calculated>\" takes 14 characters and the terminator.
            char open[32];
            snprintf(open, sizeof open, "<%s>", fig.tag);
            if (!strstr(line, open)) continue;
            (void)line_double(line, fig.tag, *fig.field);
            // At most one figure is taken from a line, even if its number could not be read.
            break;
        }
    }
    return 0;
}
