// The host description: a full round trip, the write forms, escaping, the
// parse rules and what a broken part leaves.
#include "records/host_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records/records_test_util.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Fills every field with a value that survives a round trip. The features are already in lower
// case because parse() lowers them, and the numbers are exact within the six decimals that are
// written, so the tests can compare with EXPECT_EQ.
HOST_INFO sample_host() {
    HOST_INFO h;
    h.timezone = 3600;
    bounded_copy(h.domain_name, "node7.example.org", sizeof h.domain_name);
    bounded_copy(h.ip_addr, "192.0.2.7", sizeof h.ip_addr);
    bounded_copy(h.host_cpid, "a1b2c3d4e5f60718293a4b5c6d7e8f90", sizeof h.host_cpid);
    h.p_ncpus = 8;
    bounded_copy(h.p_vendor, "GenuineIntel", sizeof h.p_vendor);
    bounded_copy(h.p_model, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz [Family 6 Model 60]",
                 sizeof h.p_model);
    bounded_copy(h.p_features, "fpu vme de pse tsc msr pae sse sse2 avx2", sizeof h.p_features);
    h.p_fpops = 3.5e9;
    h.p_iops = 1.25e10;
    h.p_membw = 1e9;
    h.p_calculated = 1500000000.5;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 17179869184.0;
    h.m_cache = 8388608;
    h.m_swap = 4294967296.0;
    h.d_total = 1e12;
    h.d_free = 2.5e11;
    bounded_copy(h.os_name, "Linux Debian", sizeof h.os_name);
    bounded_copy(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64|libc 2.36]",
                 sizeof h.os_version);
    // The angle brackets make the written text depend on escaping.
    bounded_copy(h.product_name, "ThinkCentre <M93p>", sizeof h.product_name);
    bounded_copy(h.virtualbox_version, "7.0.14", sizeof h.virtualbox_version);
    h.coprocs.cuda.fake(35288, 4294967296.0, 4e9, 1);
    h.coprocs.cuda.have_opencl = true;
    h.coprocs.cuda.opencl_prop = sample_opencl_prop();
    h.have_cpu_opencl_prop = true;
    h.cpu_opencl_prop = sample_opencl_prop();
    // A name of its own tells the CPU's properties from the GPU's, which start from the same
    // sample; a mix-up of the two would show.
    bounded_copy(h.cpu_opencl_prop.name, "Intel(R) Core(TM) i7", sizeof h.cpu_opencl_prop.name);
    return h;
}

std::string write_host(const HOST_INFO& h, bool net, bool coprocs) {
    STRING_WRITER w;
    // EXPECT rather than ASSERT, since gtest's fatal checks can only be used in functions that
    // return void.
    EXPECT_EQ(h.write(w.out, net, coprocs), 0);
    return w.text();
}

// The code is handed back unchecked because some tests expect a failure and then look at what was
// kept.
int parse_host(HOST_INFO& h, const std::string& xml, bool benchmarks_only = false) {
    STRING_PARSER sp(xml, "host_info");
    return h.parse(sp.xp, benchmarks_only);
}

}  // namespace

TEST(HostInfo, FullRoundTripRestoresEveryFieldButTheProductName) {
    HOST_INFO h = sample_host();
    std::string text = write_host(h, true, true);
    HOST_INFO back;
    ASSERT_EQ(parse_host(back, text), 0);
    EXPECT_EQ(back.timezone, h.timezone);
    EXPECT_STREQ(back.domain_name, h.domain_name);
    EXPECT_STREQ(back.ip_addr, h.ip_addr);
    EXPECT_STREQ(back.host_cpid, h.host_cpid);
    EXPECT_EQ(back.p_ncpus, h.p_ncpus);
    EXPECT_STREQ(back.p_vendor, h.p_vendor);
    EXPECT_STREQ(back.p_model, h.p_model);
    EXPECT_STREQ(back.p_features, h.p_features);
    EXPECT_EQ(back.p_fpops, h.p_fpops);
    EXPECT_EQ(back.p_iops, h.p_iops);
    EXPECT_EQ(back.p_membw, h.p_membw);
    EXPECT_EQ(back.p_calculated, h.p_calculated);
    EXPECT_TRUE(back.p_vm_extensions_disabled);
    EXPECT_EQ(back.m_nbytes, h.m_nbytes);
    EXPECT_EQ(back.m_cache, h.m_cache);
    EXPECT_EQ(back.m_swap, h.m_swap);
    EXPECT_EQ(back.d_total, h.d_total);
    EXPECT_EQ(back.d_free, h.d_free);
    EXPECT_STREQ(back.os_name, h.os_name);
    EXPECT_STREQ(back.os_version, h.os_version);
    EXPECT_STREQ(back.product_name, "");  // written, not read
    EXPECT_STREQ(back.virtualbox_version, h.virtualbox_version);
    // A table that nothing was parsed into counts 1, as ParseRules shows, so 2 means that the
    // written GPU was added.
    EXPECT_EQ(back.coprocs.entry_count, 2);
    EXPECT_EQ(back.coprocs.cuda.drvVersion, 35288);
    expect_same_opencl_xml(back.coprocs.cuda.opencl_prop, h.coprocs.cuda.opencl_prop);
    EXPECT_TRUE(back.have_cpu_opencl_prop);
    expect_same_opencl_xml(back.cpu_opencl_prop, h.cpu_opencl_prop);

    // The second comparison covers the whole text, so the known one-way fields must first be made
    // equal on both sides.
    back.product_name[0] = 0;
    h.product_name[0] = 0;
    // vendor_id is written but not read.
    back.cpu_opencl_prop.vendor_id = h.cpu_opencl_prop.vendor_id;
    back.coprocs.cuda.opencl_prop.vendor_id = h.coprocs.cuda.opencl_prop.vendor_id;
    EXPECT_EQ(write_host(back, true, true), write_host(h, true, true));
}

TEST(HostInfo, WriteWithoutNetworkIdentityOrCoprocessorsIsExact) {
    HOST_INFO h = sample_host();
    // Lowering the flag is enough to keep the element out of the text; the contents stay filled
    // in.
    h.have_cpu_opencl_prop = false;
    EXPECT_EQ(write_host(h, false, false), read_testdata("host_info.xml"));
    // An empty product name or VirtualBox version leaves out its whole element, not just the text.
    h.product_name[0] = 0;
    h.virtualbox_version[0] = 0;
    std::string text = write_host(h, false, false);
    EXPECT_EQ(text.find("product_name"), std::string::npos);
    EXPECT_EQ(text.find("virtualbox_version"), std::string::npos);
}

TEST(HostInfo, LongTextsAreEscapedWithoutBeingCut) {
    HOST_INFO h;
    // 255 characters and the terminator fill the 256-byte field. Each ampersand grows to five
    // characters, so the model takes 1275 in the output, and the vendor, at four each, takes 1020.
    std::string model(255, '&');
    bounded_copy(h.p_model, model.c_str(), sizeof h.p_model);
    std::string vendor(255, '<');
    bounded_copy(h.p_vendor, vendor.c_str(), sizeof h.p_vendor);
    std::string text = write_host(h, false, false);
    std::string amps, lts;
    for (int i = 0; i < 255; i++) amps += "&amp;", lts += "&lt;";
    EXPECT_NE(text.find("<p_model>" + amps + "</p_model>"), std::string::npos);
    EXPECT_NE(text.find("<p_vendor>" + lts + "</p_vendor>"), std::string::npos);
}

TEST(HostInfo, ParseRules) {
    HOST_INFO h;
    // One input exercises several rules: negative speeds lose their sign while the time zone keeps
    // its own, the two bytes after "Fma3" are not ASCII and stay unchanged, and the loose text
    // before the end tag is ignored.
    ASSERT_EQ(parse_host(h,
                         "<host_info><p_fpops>-2.5e9</p_fpops><p_iops>-1</p_iops>"
                         "<p_features>SSE2 AVX Fma3 \xC3\x89</p_features><timezone>-7200</timezone>"
                         "<junk><p_ncpus>4</p_ncpus></junk>lost text</host_info>"),
              0);
    EXPECT_EQ(h.p_fpops, 2.5e9);
    EXPECT_EQ(h.p_iops, 1);
    EXPECT_STREQ(h.p_features, "sse2 avx fma3 \xC3\x89");
    EXPECT_EQ(h.timezone, -7200);
    EXPECT_EQ(h.p_ncpus, 4);  // children of unknown elements are examined too

    // The benchmarks-only mode: the time zone set beforehand must survive, and the name and GPU
    // list must not be taken although they are present.
    HOST_INFO b;
    b.timezone = 5;
    ASSERT_EQ(parse_host(b,
                         "<host_info><timezone>-7200</timezone><p_iops>3e9</p_iops>"
                         "<p_vm_extensions_disabled/><os_name>x</os_name>"
                         "<coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs>"
                         "</host_info>",
                         true),
              0);
    EXPECT_EQ(b.timezone, 5);
    EXPECT_EQ(b.p_iops, 3e9);
    EXPECT_TRUE(b.p_vm_extensions_disabled);
    EXPECT_STREQ(b.os_name, "");
    EXPECT_EQ(b.coprocs.entry_count, 1);
}

TEST(HostInfo, MissingCoprocsKeepTheTableAndBrokenPartsAreContained) {
    HOST_INFO h;
    // With no coprocs element in the input, a count set beforehand has to stay.
    h.coprocs.cuda.count = 2;
    ASSERT_EQ(parse_host(h, "<host_info><p_ncpus>2</p_ncpus></host_info>"), 0);
    EXPECT_EQ(h.coprocs.cuda.count, 2);

    // The input ends inside the nested element, so both the inner and the outer read fail. The
    // flag stays down, yet the name read before the break is kept.
    HOST_INFO o;
    EXPECT_EQ(parse_host(o, "<host_info><p_ncpus>2</p_ncpus><cpu_opencl_prop><name>c</name>"),
              RC_XML_PARSE);
    EXPECT_FALSE(o.have_cpu_opencl_prop);
    EXPECT_EQ(o.p_ncpus, 2);
    EXPECT_STREQ(o.cpu_opencl_prop.name, "c");

    HOST_INFO t;
    EXPECT_EQ(parse_host(t, "<host_info><timezone>60</timezone><os_name>Li"), RC_XML_PARSE);
    EXPECT_EQ(t.timezone, 60);
}

TEST(HostInfo, FailedTextReadsKeepTheFieldAndOverlongItemsFail) {
    HOST_INFO h;
    bounded_copy(h.p_model, "kept", sizeof h.p_model);
    bounded_copy(h.os_name, "kept too", sizeof h.os_name);
    // Two ways for a text to be refused: p_model holds a child element instead of text, and 300
    // characters do not fit the 256 bytes of os_name. Neither stops the parse, as the vendor after
    // them shows.
    std::string xml = "<host_info><p_model><b/></p_model><os_name>" + std::string(300, 'x') +
                      "</os_name><p_vendor>V</p_vendor></host_info>";
    ASSERT_EQ(parse_host(h, xml), 0);
    EXPECT_STREQ(h.p_model, "kept");
    EXPECT_STREQ(h.os_name, "kept too");
    EXPECT_STREQ(h.p_vendor, "V");

    HOST_INFO m;
    // Here the run of 5000 characters is too long for the parser itself, so the whole parse fails,
    // unlike the 300 above that cost only one field. What came before it is kept.
    EXPECT_EQ(
        parse_host(m, "<host_info><p_ncpus>3</p_ncpus>" + std::string(5000, 'x') + "</host_info>"),
        RC_XML_PARSE);
    EXPECT_EQ(m.p_ncpus, 3);
}

TEST(HostInfo, ClearLeavesCoprocsAndOpenclContents) {
    HOST_INFO h = sample_host();
    h.clear();
    EXPECT_EQ(h.timezone, 0);
    EXPECT_STREQ(h.domain_name, "");
    EXPECT_STREQ(h.p_features, "");
    EXPECT_EQ(h.d_free, 0);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_FALSE(h.have_cpu_opencl_prop);
    // The sample's GPU and the CPU's OpenCL name outlive clear(), so reusing a record means
    // resetting those separately.
    EXPECT_EQ(h.coprocs.cuda.count, 1);
    EXPECT_STREQ(h.cpu_opencl_prop.name, "Intel(R) Core(TM) i7");
}

TEST(HostInfo, CpuBenchmarksElement) {
    HOST_INFO h = sample_host();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(h.write_cpu_benchmarks(f), 0);
    rewind(f);
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    buf[n] = 0;
    EXPECT_STREQ(buf,
                 "<cpu_benchmarks>\n"
                 "    <p_fpops>3500000000</p_fpops>\n"
                 "    <p_iops>12500000000</p_iops>\n"
                 "    <p_membw>1000000000</p_membw>\n"
                 "    <p_calculated>1500000000.5</p_calculated>\n"
                 "    <m_cache>8388608</m_cache>\n"
                 "</cpu_benchmarks>\n");
    fclose(f);

    // The first line is never looked at; unreadable figures are passed over.
    f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(
        "<p_fpops>1</p_fpops>\n<cpu_benchmarks>\n<p_iops>2e9</p_iops>\n"
        "<p_membw>inf</p_membw>\n<m_cache>64 <p_fpops>3</p_fpops></m_cache>\n"
        "</cpu_benchmarks>\n<p_calculated>9</p_calculated>\n",
        f);
    rewind(f);
    HOST_INFO b;
    b.p_membw = 7;
    EXPECT_EQ(b.parse_cpu_benchmarks(f), 0);
    EXPECT_EQ(b.p_fpops, 3);  // the first tag of the list found in a line wins
    EXPECT_EQ(b.p_iops, 2e9);
    EXPECT_EQ(b.p_membw, 7);
    EXPECT_EQ(b.m_cache, 0);
    EXPECT_EQ(b.p_calculated, 0);
    fclose(f);

    f = tmpfile();
    ASSERT_NE(f, nullptr);
    HOST_INFO e;
    EXPECT_EQ(e.parse_cpu_benchmarks(f), 0);
    fclose(f);
}
