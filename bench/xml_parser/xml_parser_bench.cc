// XML_PARSER reading an init-data document of about 20 KB, every element
// taken by its reader the way the record parsers do it, beside libexpat
// parsing the same bytes, from memory and from a stdio file. A second case
// runs the real init-data reader (host description with four coprocessors,
// preferences with day windows, proxy settings) on a document of the same
// kind, beside expat on its bytes. Prints MB/s, the ratios and the time of
// one init-data parse at the end.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "xml/xml_parser.h"

namespace {

// Selects the XML_PARSER reader that offer() calls for a field. TEXT is read into the fixed buffer
// of SINK, STRING into its std::string, which has no set length.
enum KIND { INT, ULONGLONG, DOUBLE, BOOL, TEXT, STRING };

struct FIELD {
    const char* name;
    KIND kind;
};

// One element with content, as a table that parse_record walks. Fields are tried in the order
// listed, so a field's place decides how many readers refuse the tag before one takes it: in
// DAY_PREFS, net_end_hour is refused four times and taken by the fifth. Children are held by
// pointer, so a nested record is defined above the one that names it.
struct RECORD {
    const char* tag;
    std::vector<FIELD> fields;
    std::vector<const RECORD*> children;
};

// start_hour, end_hour and their net_ forms are also fields of GLOBAL_PREFS. The two sets don't
// mix, because parse_record offers a tag to the fields of the record it is in and to no others.
const RECORD DAY_PREFS = {"day_prefs",
                          {{"day_of_week", INT},
                           {"start_hour", DOUBLE},
                           {"end_hour", DOUBLE},
                           {"net_start_hour", DOUBLE},
                           {"net_end_hour", DOUBLE}},
                          {}};

const RECORD GLOBAL_PREFS = {"global_preferences",
                             {{"source_project", TEXT},
                              {"mod_time", DOUBLE},
                              {"battery_charge_min_pct", DOUBLE},
                              {"battery_max_temperature", DOUBLE},
                              {"run_on_batteries", BOOL},
                              {"run_if_user_active", BOOL},
                              {"run_gpu_if_user_active", BOOL},
                              {"suspend_cpu_usage", DOUBLE},
                              {"start_hour", DOUBLE},
                              {"end_hour", DOUBLE},
                              {"net_start_hour", DOUBLE},
                              {"net_end_hour", DOUBLE},
                              {"leave_apps_in_memory", BOOL},
                              {"confirm_before_connecting", BOOL},
                              {"hangup_if_dialed", BOOL},
                              {"dont_verify_images", BOOL},
                              {"work_buf_min_days", DOUBLE},
                              {"work_buf_additional_days", DOUBLE},
                              {"max_ncpus_pct", DOUBLE},
                              {"cpu_scheduling_period_minutes", DOUBLE},
                              {"disk_interval", DOUBLE},
                              {"disk_max_used_gb", DOUBLE},
                              {"disk_max_used_pct", DOUBLE},
                              {"disk_min_free_gb", DOUBLE},
                              {"vm_max_used_pct", DOUBLE},
                              {"ram_max_used_busy_pct", DOUBLE},
                              {"ram_max_used_idle_pct", DOUBLE},
                              {"idle_time_to_run", DOUBLE},
                              {"max_bytes_sec_up", DOUBLE},
                              {"max_bytes_sec_down", DOUBLE},
                              {"cpu_usage_limit", DOUBLE},
                              {"daily_xfer_limit_mb", DOUBLE},
                              {"daily_xfer_period_days", INT},
                              {"override_file_present", BOOL},
                              {"network_wifi_only", BOOL}},
                             {&DAY_PREFS}};

const RECORD COPROC_OPENCL = {"coproc_opencl",
                              {{"name", TEXT},
                               {"vendor", TEXT},
                               {"vendor_id", ULONGLONG},
                               {"available", BOOL},
                               {"half_fp_config", INT},
                               {"single_fp_config", INT},
                               {"double_fp_config", INT},
                               {"endian_little", BOOL},
                               {"execution_capabilities", INT},
                               {"extensions", TEXT},
                               {"global_mem_size", ULONGLONG},
                               {"local_mem_size", ULONGLONG},
                               {"max_mem_alloc_size", ULONGLONG},
                               {"max_clock_frequency", INT},
                               {"max_compute_units", INT},
                               {"nv_compute_capability_major", INT},
                               {"nv_compute_capability_minor", INT},
                               {"amd_simd_per_compute_unit", INT},
                               {"amd_simd_width", INT},
                               {"amd_simd_instruction_width", INT},
                               {"opencl_platform_version", TEXT},
                               {"opencl_device_version", TEXT},
                               {"opencl_driver_version", TEXT},
                               {"device_num", INT},
                               {"peak_flops", DOUBLE},
                               {"opencl_available_ram", DOUBLE},
                               {"opencl_device_index", INT},
                               {"warn_bad_cuda", BOOL}},
                              {}};

// Has no fields of its own, so each tag inside it goes straight to the comparison with its child.
// A plain value placed directly in this element would count as skipped and fail check().
const RECORD COPROCS = {"coprocs", {}, {&COPROC_OPENCL}};

const RECORD HOST_INFO = {"host_info",
                          {{"timezone", INT},        {"domain_name", TEXT},
                           {"serialnum", TEXT},      {"ip_addr", TEXT},
                           {"host_cpid", TEXT},      {"p_ncpus", INT},
                           {"p_vendor", TEXT},       {"p_model", TEXT},
                           {"p_features", TEXT},     {"p_fpops", DOUBLE},
                           {"p_iops", DOUBLE},       {"p_membw", DOUBLE},
                           {"p_calculated", DOUBLE}, {"p_vm_extensions_disabled", BOOL},
                           {"m_nbytes", DOUBLE},     {"m_cache", DOUBLE},
                           {"m_swap", DOUBLE},       {"d_total", DOUBLE},
                           {"d_free", DOUBLE},       {"os_name", TEXT},
                           {"os_version", TEXT},     {"product_name", TEXT},
                           {"mac_address", TEXT},    {"virtualbox_version", TEXT}},
                          {&COPROCS}};

const RECORD PROXY_INFO = {"proxy_info",
                           {{"use_http_proxy", BOOL},
                            {"socks_server_name", TEXT},
                            {"socks_server_port", INT},
                            {"http_server_name", TEXT},
                            {"http_server_port", INT},
                            {"socks5_user_name", TEXT},
                            {"socks5_user_passwd", TEXT},
                            {"http_user_name", TEXT},
                            {"http_user_passwd", TEXT},
                            {"socks5_remote_dns", BOOL},
                            {"no_proxy", TEXT},
                            {"no_autodetect", BOOL}},
                           {}};

const RECORD FILE_REF = {"file_ref",
                         {{"file_name", TEXT},
                          {"open_name", TEXT},
                          {"nbytes", DOUBLE},
                          {"md5_cksum", TEXT},
                          {"copy_file", BOOL}},
                         {}};

// The root of the tables. parse_ours consumes its opening tag through start_document, so
// parse_record begins inside it. The constant shares its name with the reader's struct, which is
// why the code further down writes ::APP_INIT_DATA for the type.
const RECORD APP_INIT_DATA = {"app_init_data",
                              {{"major_version", INT},
                               {"minor_version", INT},
                               {"release", INT},
                               {"app_version", INT},
                               {"app_name", TEXT},
                               {"plan_class", TEXT},
                               {"project_dir", TEXT},
                               {"dravo_dir", TEXT},
                               {"symstore", TEXT},
                               {"acct_mgr_url", TEXT},
                               {"project_preferences", STRING},
                               {"hostid", INT},
                               {"userid", INT},
                               {"teamid", INT},
                               {"slot", INT},
                               {"client_pid", INT},
                               {"shmem_seg_name", INT},
                               {"gpu_device_num", INT},
                               {"gpu_opencl_dev_index", INT},
                               {"user_name", TEXT},
                               {"team_name", TEXT},
                               {"authenticator", TEXT},
                               {"wu_name", TEXT},
                               {"result_name", TEXT},
                               {"comm_obj_name", TEXT},
                               {"gpu_type", TEXT},
                               {"user_total_credit", DOUBLE},
                               {"user_expavg_credit", DOUBLE},
                               {"user_create_time", DOUBLE},
                               {"host_total_credit", DOUBLE},
                               {"host_expavg_credit", DOUBLE},
                               {"host_create_time", DOUBLE},
                               {"starting_elapsed_time", DOUBLE},
                               {"resource_share_fraction", DOUBLE},
                               {"rsc_fpops_est", DOUBLE},
                               {"rsc_fpops_bound", DOUBLE},
                               {"rsc_memory_bound", DOUBLE},
                               {"rsc_disk_bound", DOUBLE},
                               {"computation_deadline", DOUBLE},
                               {"fraction_done_start", DOUBLE},
                               {"fraction_done_end", DOUBLE},
                               {"checkpoint_period", DOUBLE},
                               {"wu_cpu_time", DOUBLE},
                               {"ncpus", DOUBLE},
                               {"gpu_usage", DOUBLE},
                               {"using_sandbox", BOOL},
                               {"vm_extensions_disabled", BOOL},
                               {"no_priority_change", BOOL}},
                              {&HOST_INFO, &PROXY_INFO, &GLOBAL_PREFS, &FILE_REF}};

// Where the values go; the sums keep the work observable.
struct SINK {
    // Leaf elements accepted by a reader. Nested records are not counted, so that the number can
    // be compared with expat's count of leaves.
    int taken = 0;
    // Elements that neither a field nor a child record matched. A skipped container counts once,
    // whatever it holds, and a single one makes check() reject the run.
    int skipped = 0;
    double sum = 0;
    size_t text_bytes = 0;
    // Shared by all TEXT fields, each read overwriting the last, so offer() measures the length
    // right after the read.
    char text[1024];
    std::string s;
};

// Offers the current tag to one reader. False means the reader did not take it, and parse_record
// then offers the same tag to the next field, so a refusal has to leave the parser where it was.
// The local v has no starting value and is used only after the reader returned true.
bool offer(XML_PARSER& p, const FIELD& f, SINK& sink) {
    switch (f.kind) {
        case INT: {
            int v;
            if (!p.read_int(f.name, v)) return false;
            sink.sum += v;
            return true;
        }
        case ULONGLONG: {
            uint64_t v;
            if (!p.read_ulonglong(f.name, v)) return false;
            // Large values are rounded in a double, which doesn't matter here: the sum is never
            // compared with anything.
            sink.sum += static_cast<double>(v);
            return true;
        }
        case DOUBLE: {
            double v;
            if (!p.read_double(f.name, v)) return false;
            sink.sum += v;
            return true;
        }
        case BOOL: {
            bool v;
            if (!p.read_bool(f.name, v)) return false;
            sink.sum += v;
            return true;
        }
        case TEXT:
            if (!p.read_text(f.name, sink.text, sizeof sink.text)) return false;
            sink.text_bytes += strlen(sink.text);
            return true;
        case STRING:
            if (!p.read_string(f.name, sink.s)) return false;
            sink.text_bytes += sink.s.size();
            return true;
    }
    // Every enumerator returns from its own case, so this is reached only for a value outside
    // KIND.
    return false;
}

// The parse loop of a record: closing tag, then each reader, then the
// nested records, else skip.
bool parse_record(XML_PARSER& p, const RECORD& r, SINK& sink) {
    // A nonzero result from next_tag ends the loop and leads to the final return false, so a
    // record whose closing tag never comes fails the whole parse, through every level of the
    // recursion.
    while (!p.next_tag()) {
        if (!p.last_is_tag) continue;
        // A closing tag arrives as its name with a slash in front: "/day_prefs" is compared from
        // its second character with "day_prefs". Returning ends this level only; the enclosing
        // record's loop goes on.
        if (p.last_item[0] == '/' && !strcmp(p.last_item + 1, r.tag)) return true;
        bool taken = false;
        for (const FIELD& f : r.fields) {
            if (offer(p, f, sink)) {
                taken = true;
                break;
            }
        }
        if (taken) {
            sink.taken++;
            continue;
        }
        // Reached after every field has refused the tag, so last_item must still hold its name.
        // Opening a nested record therefore costs one refused reader for each field of the
        // enclosing record.
        const RECORD* child = nullptr;
        for (const RECORD* c : r.children) {
            if (!strcmp(p.last_item, c->tag)) child = c;
        }
        if (child) {
            // The nested call consumes everything up to and including the child's closing tag, so
            // this loop continues with the child's next sibling.
            if (!parse_record(p, *child, sink)) return false;
            continue;
        }
        // An element missing from the tables is passed over so that the parse can reach the end,
        // and the count then makes check() report it. A new element in the document thus needs a
        // field or a record here.
        sink.skipped++;
        p.skip_element(p.last_item, false, r.tag);
    }
    return false;
}

// Expects a stream that is already attached and stands at the start of the document. True means
// that the root element matched and its closing tag was reached.
bool parse_ours(TEXT_STREAM& ts, SINK& sink) {
    XML_PARSER p(&ts);
    if (!p.start_document("app_init_data")) return false;
    return parse_record(p, APP_INIT_DATA, sink);
}

// State of the expat handlers. A leaf is found without a stack: each opening tag sets the flag and
// each closing tag clears it. For <a><b>1</b></a>, the end of b finds the flag set and counts, the
// end of a finds it cleared, and leaves is 1.
struct EXPAT_STATE {
    int leaves = 0;
    bool leaf = false;
    size_t text_len = 0;
    size_t text_bytes = 0;
    char text[4096];
};

void XMLCALL on_start(void* data, const XML_Char*, const XML_Char**) {
    auto* s = static_cast<EXPAT_STATE*>(data);
    s->leaf = true;
    // Drops what was collected since the last tag, such as the white space between a parent and
    // its first child, so that a leaf's text is its own.
    s->text_len = 0;
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* s = static_cast<EXPAT_STATE*>(data);
    // An element without children counts as a leaf even when it is empty. An empty container would
    // therefore be counted here but not by parse_record, and the two totals would differ.
    if (s->leaf) {
        s->leaves++;
        // on_text keeps text_len at or below sizeof text - 1, so the terminator fits.
        s->text[s->text_len] = 0;
        s->text_bytes += s->text_len;
    }
    s->leaf = false;
}

// Expat may deliver the text of one element in several calls, and the pieces carry no terminator,
// so each is appended by its length.
void XMLCALL on_text(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<EXPAT_STATE*>(data);
    size_t n = static_cast<size_t>(len);
    // Cuts a piece to the room left, keeping one byte for the terminator. With 4000 bytes stored
    // and 200 arriving, 4096 - 1 - 4000 leaves 95 to copy; the rest is dropped and is not in
    // text_bytes.
    if (n > sizeof s->text - 1 - s->text_len) n = sizeof s->text - 1 - s->text_len;
    memcpy(s->text + s->text_len, text, n);
    s->text_len += n;
}

// Resetting lets one parser serve many documents, but it also clears the handlers and the user
// data, so they are set again before each parse. Expat keeps the pointer to s, which must live
// until the parse is over.
void expat_begin(XML_Parser x, EXPAT_STATE& s) {
    XML_ParserReset(x, nullptr);
    XML_SetUserData(x, &s);
    XML_SetElementHandler(x, on_start, on_end);
    XML_SetCharacterDataHandler(x, on_text);
}

// Passes the whole document in one call marked as final, so expat also reports a document that
// breaks off early. XML_Parse takes the length as an int, which bounds the size of doc.
bool parse_expat_memory(XML_Parser x, const std::string& doc, EXPAT_STATE& s) {
    expat_begin(x, s);
    return XML_Parse(x, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
}

bool parse_expat_file(XML_Parser x, FILE* f, EXPAT_STATE& s) {
    // Reading starts at the file's current position; the callers rewind first.
    expat_begin(x, s);
    char buf[8192];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, f);
        // A short read marks the last piece. A 20000-byte file gives 8192, 8192 and 3616 bytes,
        // the last one final. When the size is a multiple of 8192, one more read returns 0 and an
        // empty final call closes the document.
        bool last = n < sizeof buf;
        if (XML_Parse(x, buf, static_cast<int>(n), last) != XML_STATUS_OK) return false;
        if (last) return true;
    }
}

// Filled by main before the benchmarks start and only read by them, so every iteration parses the
// same bytes.
std::string document;
// One stream with one position, shared by both file cases; each rewinds it before a parse.
FILE* document_file = nullptr;
// Expat's leaf count for document, against which both parsers are checked in each iteration.
int expected_leaves = 0;

// Reads path into doc, and into a temporary file of the same bytes for the
// stdio cases.
bool load_document(const char* path, std::string& doc, FILE*& file) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    // The bytes are appended, so doc has to be empty on entry.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) doc.append(buf, n);
    fclose(f);
    // The system removes this file once it is closed or the program ends normally.
    file = tmpfile();
    if (!file) return false;
    if (fwrite(doc.data(), 1, doc.size(), file) != doc.size()) return false;
    // Flushing here makes a failed write show up as a load error instead of as a short document
    // during a benchmark. The position is left at the end of the file.
    return fflush(file) == 0;
}

// The leaf elements expat sees in doc, or -1 when it rejects it.
int expat_leaf_count(const std::string& doc) {
    XML_Parser x = XML_ParserCreate(nullptr);
    EXPAT_STATE s;
    bool ok = parse_expat_memory(x, doc, s);
    XML_ParserFree(x);
    // A well-formed document has at least one element and so at least one leaf, which keeps -1
    // distinct from any real count.
    return ok ? s.leaves : -1;
}

// Both parsers must see the same elements, and every one of ours must be
// taken by its reader, or the figures mean nothing.
bool check(const SINK& sink, const char* what, benchmark::State& state) {
    // Equal totals alone would not be enough, since a skipped element and a miscount could cancel
    // out, so skipped must be zero as well.
    if (sink.skipped != 0 || sink.taken != expected_leaves) {
        std::string msg = std::string(what) + ": took " + std::to_string(sink.taken) +
                          ", skipped " + std::to_string(sink.skipped) + ", expat saw " +
                          std::to_string(expected_leaves);
        // Marks the run as failed, and SUMMARY_REPORTER leaves such runs out. It does not leave
        // the timing loop, so the caller breaks on false.
        state.SkipWithError(msg.c_str());
        return false;
    }
    return true;
}

// One run of ours per iteration on a stream that attach prepares.
template <typename ATTACH>
void run_ours(benchmark::State& state, const char* what, ATTACH attach) {
    // Sink, stream and parser are new in each iteration, and making them, attaching the stream and
    // checking the totals are all part of the measured time.
    for (auto _ : state) {
        SINK sink;
        TEXT_STREAM ts;
        attach(ts);
        bool ok = parse_ours(ts, sink);
        benchmark::DoNotOptimize(sink.sum);
        if (!ok || !check(sink, what, state)) break;
    }
    // The library divides this total by the elapsed time to give the bytes_per_second counter,
    // from which the summary takes its rates. 1000 iterations over 20000 bytes count as 20 MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

template <typename PARSE>
void run_expat(benchmark::State& state, PARSE parse) {
    // Created once, outside the timed loop; the parse functions reset it for each document, so
    // creating and freeing a parser is not in expat's figure.
    XML_Parser x = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        EXPAT_STATE s;
        bool ok = parse(x, s);
        benchmark::DoNotOptimize(s.text_bytes);
        if (!ok || s.leaves != expected_leaves) {
            state.SkipWithError("expat failed on the document");
            break;
        }
    }
    XML_ParserFree(x);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

void BM_ours_memory(benchmark::State& state) {
    // No length is passed, so the stream depends on the terminator that c_str() guarantees. The
    // string is global and outlives every stream.
    run_ours(state, "memory", [](TEXT_STREAM& ts) { ts.attach_read_buffer(document.c_str()); });
}

void BM_ours_file(benchmark::State& state) {
    run_ours(state, "file", [](TEXT_STREAM& ts) {
        // The previous iteration left the position further on in the file. The expat case rewinds
        // in its loop too, so both figures include this cost.
        rewind(document_file);
        ts.attach_file(document_file);
    });
}

void BM_expat_memory(benchmark::State& state) {
    run_expat(state,
              [](XML_Parser x, EXPAT_STATE& s) { return parse_expat_memory(x, document, s); });
}

void BM_expat_file(benchmark::State& state) {
    run_expat(state, [](XML_Parser x, EXPAT_STATE& s) {
        rewind(document_file);
        return parse_expat_file(x, document_file, s);
    });
}

std::string records_document;
FILE* records_file = nullptr;
// Checked in the expat case only; the init-data reader fills a struct and counts no elements, so
// records_parsed_whole judges it instead.
int records_leaves = 0;

// The parse must have read what the document holds, or the time means nothing.
bool records_parsed_whole(const ::APP_INIT_DATA& aid) {
    // Counts the coprocessor entries whose type is not "CPU", since the list may hold an entry for
    // the processor too. The document is expected to describe exactly four others.
    int gpus = 0;
    for (int i = 0; i < aid.host_info.coprocs.entry_count; i++) {
        if (strcmp(aid.host_info.coprocs.entries[i].type, "CPU") != 0) gpus++;
    }
    int days = 0;
    for (const ::HOUR_SPAN& d : aid.global_prefs.cpu_hours.days) days += d.present ? 1 : 0;
    // Each condition looks at a different section: coprocessors, day windows, host and proxy. A
    // records document without one of them would make the benchmark report an error.
    return gpus == 4 && days > 0 && aid.host_info.p_ncpus > 0 &&
           aid.proxy_info.http_server_port > 0;
}

void BM_ours_init_data_records(benchmark::State& state) {
    for (auto _ : state) {
        ::APP_INIT_DATA aid;
        rewind(records_file);
        // Fills a struct made anew in this iteration, so values from an earlier parse can't
        // satisfy the check below.
        int rc = parse_init_data_file(records_file, aid);
        if (rc != 0 || !records_parsed_whole(aid)) {
            state.SkipWithError("the init data reader did not read the whole document");
            break;
        }
        benchmark::DoNotOptimize(aid.host_info.p_fpops);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records_document.size()));
}

void BM_expat_init_data_records(benchmark::State& state) {
    XML_Parser x = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        EXPAT_STATE s;
        rewind(records_file);
        bool ok = parse_expat_file(x, records_file, s);
        benchmark::DoNotOptimize(s.text_bytes);
        if (!ok || s.leaves != records_leaves) {
            state.SkipWithError("expat failed on the records document");
            break;
        }
    }
    XML_ParserFree(x);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records_document.size()));
}

// The function names become the keys under which the summary looks up its results, so renaming a
// benchmark means changing print_summary too.
BENCHMARK(BM_ours_memory);
BENCHMARK(BM_expat_memory);
BENCHMARK(BM_ours_file);
BENCHMARK(BM_expat_file);
// The unit matters beyond the console table: print_summary prints this benchmark's time as
// microseconds without converting it.
BENCHMARK(BM_ours_init_data_records)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_expat_init_data_records)->Unit(benchmark::kMicrosecond);

// The console report, plus a summary of MB/s and ratios at the end.
class SUMMARY_REPORTER : public benchmark::ConsoleReporter {
  public:
    // The library may call this several times, so the results gather in the maps until
    // print_summary reads them.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // A failed run has no meaningful rate, and a run without the counter has none to
            // store.
            if (r.error_occurred || it == r.counters.end()) continue;
            // With --benchmark_repetitions the median stands for the run.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // Bytes per second become decimal megabytes: 20000000 is stored as 20. A later result
            // under the same name replaces the earlier one, so with repetitions the median,
            // reported after the single runs, is the one that stays.
            rates_[r.run_name.function_name] = it->second.value / 1e6;
            times_us_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }

    void print_summary() const {
        printf("\nXML_PARSER vs expat, %zu-byte init data document, %d elements taken\n",
               document.size(), expected_leaves);
        // Builds the benchmark names from the source: "file" gives BM_ours_file and BM_expat_file.
        for (const char* source : {"memory", "file"}) {
            std::string ours = std::string("BM_ours_") + source;
            std::string expat = std::string("BM_expat_") + source;
            // A filter on the command line or a failed run can leave either one out, and a ratio
            // needs both.
            if (!rates_.count(ours) || !rates_.count(expat)) continue;
            // A ratio above 1 means that XML_PARSER is faster: 300 MB/s against 200 MB/s prints
            // 1.50.
            printf("  %-6s  ours %8.1f MB/s   expat %8.1f MB/s   ratio ours/expat %.2f\n", source,
                   rates_.at(ours), rates_.at(expat), rates_.at(ours) / rates_.at(expat));
        }
        const char* ours = "BM_ours_init_data_records";
        const char* expat = "BM_expat_init_data_records";
        if (rates_.count(ours) && rates_.count(expat)) {
            printf("  init data reader on a %zu-byte document (4 coprocessors, day windows):\n",
                   records_document.size());
            printf("          ours %8.1f MB/s   expat %8.1f MB/s   ratio ours/expat %.2f\n",
                   rates_.at(ours), rates_.at(expat), rates_.at(ours) / rates_.at(expat));
            printf("          one parse_init_data_file: %.1f us\n", times_us_.at(ours));
        }
    }

  private:
    // Rates in MB/s, keyed by benchmark function name.
    std::map<std::string, double> rates_;
    // Times in the unit each benchmark was registered with: microseconds for the two init-data
    // cases, the library's default of nanoseconds for the others.
    std::map<std::string, double> times_us_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!load_document(XML_BENCH_DOCUMENT, document, document_file)) {
        fprintf(stderr, "cannot load %s\n", XML_BENCH_DOCUMENT);
        return 1;
    }
    // Has to be known before any benchmark runs, because each iteration is checked against it. It
    // also stops the program early on a document that expat can't parse.
    expected_leaves = expat_leaf_count(document);
    if (expected_leaves < 0) {
        fprintf(stderr, "expat rejects the document\n");
        return 1;
    }
    if (!load_document(XML_BENCH_RECORDS_DOCUMENT, records_document, records_file)) {
        fprintf(stderr, "cannot load %s\n", XML_BENCH_RECORDS_DOCUMENT);
        return 1;
    }
    records_leaves = expat_leaf_count(records_document);
    if (records_leaves < 0) {
        fprintf(stderr, "expat rejects the records document\n");
        return 1;
    }

    // Initialize takes the flags it knows out of argv, so whatever is left after the program name
    // is unknown and ends the program before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SUMMARY_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Comes after the runs, since the reporter's maps are filled while they are reported.
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
