// Coprocessor descriptions: every kind's record read and written, the
// scheduler form, defaults and estimates, and the table's limits.
#include "records/coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/records_test_util.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// A host's GPUs with every written field set, one kind each.
COPROCS sample_coprocs() {
    COPROCS c;
    COPROC_CUDA& n = c.cuda;
    n.count = 2;
    n.peak_flops = 4.5e12;
    n.have_cuda = true;
    n.have_opencl = true;
    n.available_ram = 3.5e9;
    // The request fields are set for NVIDIA alone; the scheduler form test looks for these three
    // values in the text.
    n.req_secs = 10;
    n.req_instances = 1.5;
    n.estimated_delay = 2;
    bounded_copy(n.name, "GeForce GTX 970", sizeof n.name);
    n.cudaVersion = 7050;
    n.drvVersion = 35288;
    n.totalGlobalMem = 4294967296.0;
    n.sharedMemPerBlock = 49152;
    n.regsPerBlock = 65536;
    n.warpSize = 32;
    n.memPitch = 2147483647;
    n.maxThreadsPerBlock = 1024;
    n.maxThreadsDim[0] = 1024;
    n.maxThreadsDim[1] = 1024;
    n.maxThreadsDim[2] = 64;
    n.maxGridSize[0] = 2147483647;
    n.maxGridSize[1] = 65535;
    n.maxGridSize[2] = 65535;
    n.clockRate = 1253000;
    n.totalConstMem = 65536;
    n.major = 5;
    n.minor = 2;
    n.textureAlignment = 512;
    n.deviceOverlap = 1;
    n.multiProcessorCount = 13;
    n.pci_infos[0] = PCI_INFO{1, 0, 0};
    // Three different ids, so that a writer or reader that swaps two fields is caught. There are
    // two entries because the full form writes as many as count says.
    n.pci_infos[1] = PCI_INFO{2, 3, 4};
    n.opencl_prop = sample_opencl_prop();

    COPROC_ATI& a = c.ati;
    a.count = 1;
    a.peak_flops = 2.1e12;
    a.have_cal = true;
    a.available_ram = 1e9;
    bounded_copy(a.name, "Cypress", sizeof a.name);
    bounded_copy(a.version, "1.4.1848", sizeof a.version);
    // One flag true and one false covers both the written element and the omitted one.
    a.atirt_detected = true;
    a.amdrt_detected = false;
    a.target = 8;
    a.localRAM = 1024;
    a.uncachedRemoteRAM = 1788;
    a.cachedRemoteRAM = 2047;
    a.engineClock = 3000000000u;  // beyond the int range on purpose
    a.memoryClock = 1200;
    a.wavefrontSize = 64;
    a.numberOfSIMD = 20;
    a.doublePrecision = 1;
    a.pitch_alignment = 256;
    a.surface_alignment = 4096;
    // The three widths and heights differ, so an exchange among them shows in the text.
    a.maxResource1DWidth = 16384;
    a.maxResource2DWidth = 8192;
    a.maxResource2DHeight = 4096;

    COPROC_INTEL_GPU& i = c.intel_gpu;
    i.count = 1;
    i.peak_flops = 1.8e11;
    i.have_opencl = true;
    i.available_ram = 2e9;
    bounded_copy(i.name, "HD Graphics 4600", sizeof i.name);
    bounded_copy(i.version, "10.18", sizeof i.version);
    i.opencl_prop = sample_opencl_prop();
    // Gives the Intel block a name of its own, so the two OpenCL blocks cannot be mistaken for
    // each other.
    bounded_copy(i.opencl_prop.name, "Intel(R) HD Graphics", sizeof i.opencl_prop.name);
    return c;
}

// Compares the base fields that the full form carries. The request fields are left out because
// only the scheduler form writes them, and the OpenCL properties count only under have_opencl,
// since without it the writer omits the block and the reader has nothing to restore.
void expect_same_common(const COPROC& a, const COPROC& b) {
    EXPECT_STREQ(a.type, b.type);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.peak_flops, b.peak_flops);
    EXPECT_EQ(a.have_cuda, b.have_cuda);
    EXPECT_EQ(a.have_cal, b.have_cal);
    EXPECT_EQ(a.have_opencl, b.have_opencl);
    EXPECT_EQ(a.available_ram, b.available_ram);
    if (a.have_opencl) expect_same_opencl_xml(a.opencl_prop, b.opencl_prop);
}

// Returns the written text as one string, for comparing, searching or parsing again.
std::string write_coprocs(const COPROCS& c, bool scheduler_form) {
    STRING_WRITER w;
    c.write(w.out, scheduler_form);
    return w.text();
}

}  // namespace

// The type name is the string that clear() copies into a record, while the display name is meant
// for people, so the two differ for the GPU kinds. Numbers on either side of the four kinds have
// to give "unknown" for both.
TEST(ResourceNames, TypeAndDisplayNames) {
    struct {
        int kind;
        const char* type;
        const char* display;
    } cases[] = {
        {RESOURCE_CPU, "CPU", "CPU"},
        {RESOURCE_NVIDIA, "NVIDIA", "NVIDIA GPU"},
        {RESOURCE_ATI, "ATI", "AMD/ATI GPU"},
        {RESOURCE_INTEL_GPU, "intel_gpu", "Intel GPU"},
        {4, "unknown", "unknown"},
        {-1, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(resource_type_name(c.kind), c.type);
        EXPECT_STREQ(resource_display_name(c.kind), c.display);
    }
}

// Starts from a filled table with a wrong entry_count, so the test fails if parse() merely adds to
// what is there. Afterwards entry 0 is the CPU and the GPU records are back to their cleared
// state, with the type name set and a delay of -1.
TEST(Coprocs, EmptyElementGivesCpuEntryAndClearedKinds) {
    COPROCS c = sample_coprocs();
    c.entry_count = 3;
    STRING_PARSER sp("<coprocs></coprocs>", "coprocs");
    ASSERT_EQ(c.parse(sp.xp), 0);
    ASSERT_EQ(c.entry_count, 1);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    // Base pointers let one loop check the part the three kinds have in common; names follows the
    // same order.
    const COPROC* kinds[] = {&c.cuda, &c.ati, &c.intel_gpu};
    const char* names[] = {"NVIDIA", "ATI", "intel_gpu"};
    for (int k = 0; k < 3; k++) {
        EXPECT_STREQ(kinds[k]->type, names[k]);
        EXPECT_EQ(kinds[k]->count, 0);
        EXPECT_EQ(kinds[k]->estimated_delay, -1);
        EXPECT_FALSE(kinds[k]->have_opencl);
        EXPECT_EQ(kinds[k]->opencl_prop.global_mem_size, 0u);
    }
    EXPECT_STREQ(c.cuda.name, "");
    EXPECT_EQ(c.ati.engineClock, 0u);
    EXPECT_STREQ(c.intel_gpu.version, "");
    // A kind with a count of 0 writes no element, so just the outer pair is left.
    EXPECT_EQ(write_coprocs(c, false), "    <coprocs>\n    </coprocs>\n");
}

TEST(Coprocs, FullFormIsExactAndReadsBackWholly) {
    COPROCS c = sample_coprocs();
    std::string text = write_coprocs(c, false);
    EXPECT_EQ(text, read_testdata("coprocs.xml"));

    COPROCS back;
    STRING_PARSER sp(text, "coprocs");
    ASSERT_EQ(back.parse(sp.xp), 0);
    // The CPU entry plus one per kind, in the order in which the elements are written.
    ASSERT_EQ(back.entry_count, 4);
    EXPECT_STREQ(back.entries[1].type, "NVIDIA");
    EXPECT_STREQ(back.entries[2].type, "ATI");
    EXPECT_STREQ(back.entries[3].type, "intel_gpu");
    expect_same_common(back.cuda, c.cuda);
    expect_same_common(back.ati, c.ati);
    expect_same_common(back.intel_gpu, c.intel_gpu);
    EXPECT_EQ(back.cuda.pci_infos[1].bus_id, 2);
    EXPECT_EQ(back.cuda.pci_infos[1].device_id, 3);
    EXPECT_EQ(back.cuda.pci_infos[1].domain_id, 4);
    // Checks the range above INT32_MAX, which a reader going through int would lose.
    EXPECT_EQ(back.ati.engineClock, 3000000000u);
    EXPECT_TRUE(back.ati.atirt_detected);
    EXPECT_FALSE(back.ati.amdrt_detected);
    // Not in the text: the reader derives it from CALVersion 1.4.1848 as 10000000 + 40000 + 1848.
    EXPECT_EQ(back.ati.version_num, 10041848);
    // Every field written but vendor_id is read: writing again gives the same text.
    back.cuda.opencl_prop.vendor_id = c.cuda.opencl_prop.vendor_id;
    back.intel_gpu.opencl_prop.vendor_id = c.intel_gpu.opencl_prop.vendor_id;
    EXPECT_EQ(write_coprocs(back, false), text);
}

TEST(Coprocs, SchedulerFormAddsRequestsAndDropsPciEntries) {
    COPROCS c = sample_coprocs();
    std::string text = write_coprocs(c, true);
    EXPECT_NE(text.find("<have_opencl>1</have_opencl>\n"
                        "   <req_secs>10</req_secs>\n"
                        "   <req_instances>1.5</req_instances>\n"
                        "   <estimated_delay>2</estimated_delay>\n"
                        "   <peak_flops>4500000000000</peak_flops>\n"),
              std::string::npos);
    EXPECT_EQ(text.find("pci_info"), std::string::npos);
    COPROCS back;
    STRING_PARSER sp(text, "coprocs");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_EQ(back.cuda.req_instances, 1.5);
    // The sample sets no delay for the Intel GPU, so the -1 of a cleared record has to come back.
    EXPECT_EQ(back.intel_gpu.estimated_delay, -1);
}

// Covers the branches of the three estimates. For NVIDIA these are capability 2.1, 2.0, 1 and a
// later one, then the OpenCL path, then the default for a negative clock and for an empty element.
// The case with a speed of 123 shows that a given value is not replaced, although a clock is
// present. For ATI, zero compute units lead to the default.
TEST(Coprocs, PeakEstimatesWhenNoSpeedIsGiven) {
    struct {
        const char* xml;
        double peak;
    } cases[] = {
        {"<coproc_cuda><clockRate>1500000</clockRate><major>2</major><minor>1</minor>"
         "<multiProcessorCount>16</multiProcessorCount></coproc_cuda>",
         2.304e12},
        {"<coproc_cuda><clockRate>1000</clockRate><major>2</major><minor>0</minor>"
         "<multiProcessorCount>1</multiProcessorCount></coproc_cuda>",
         2.0 * 32 * 1000 * 1000},
        {"<coproc_cuda><clockRate>1000</clockRate><major>1</major>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         3.0 * 8 * 1000 * 1000 * 2},
        {"<coproc_cuda><clockRate>1000</clockRate><major>7</major>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         2.0 * 192 * 1000 * 1000 * 2},
        {"<coproc_cuda><coproc_opencl><max_compute_units>10</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>",
         10.0 * 1000 * 16 * 1e6},
        {"<coproc_cuda><clockRate>-5</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "</coproc_cuda>",
         5e10},
        {"<coproc_cuda></coproc_cuda>", 5e10},
        {"<coproc_cuda><peak_flops>123</peak_flops><clockRate>9</clockRate></coproc_cuda>", 123},
        {"<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock></coproc_ati>",
         20.0 * 64 * 5 * 850 * 1e6},
        {"<coproc_ati><coproc_opencl><max_compute_units>2</max_compute_units>"
         "<max_clock_frequency>500</max_clock_frequency></coproc_opencl></coproc_ati>",
         2.0 * 500 * 80 * 1e6},
        {"<coproc_ati><coproc_opencl><max_compute_units>0</max_compute_units>"
         "</coproc_opencl></coproc_ati>",
         5e10},
        {"<coproc_intel_gpu></coproc_intel_gpu>", 4.5e10},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>20</max_compute_units>"
         "<max_clock_frequency>1150</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         20.0 * 1150 * 8 * 1e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        COPROCS cp;
        STRING_PARSER sp(std::string("<coprocs>") + c.xml + "</coprocs>", "coprocs");
        ASSERT_EQ(cp.parse(sp.xp), 0);
        // The CPU entry and the one kind under test.
        ASSERT_EQ(cp.entry_count, 2);
        // Reads the table entry, not the kind's record, so it also shows that the entry is made
        // after the estimate has run. The comparison allows for rounding, as the factors here are
        // multiplied in a different order.
        EXPECT_DOUBLE_EQ(cp.entries[1].peak_flops, c.peak);
    }
}

// Three integers are needed: "1.4" and "1.x.3" leave the number at 0. Text after the third does no
// harm, so "2.0.3 beta" gives 2 * 10000000 + 0 * 10000 + 3 = 20000003.
TEST(Coprocs, AtiVersionNumber) {
    struct {
        const char* version;
        int num;
    } cases[] = {
        {"1.4.1016", 10041016}, {"1.4", 0}, {"", 0}, {"2.0.3 beta", 20000003},
        {"300.0.0", 0},  // 3e9 does not fit: no number rather than a wrong one
        {"1.x.3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        COPROCS cp;
        STRING_PARSER sp(std::string("<coprocs><coproc_ati><CALVersion>") + c.version +
                             "</CALVersion></coproc_ati></coprocs>",
                         "coprocs");
        ASSERT_EQ(cp.parse(sp.xp), 0);
        EXPECT_EQ(cp.ati.version_num, c.num);
    }
}

// Each kind has its own source for the default: bytes for NVIDIA, megabytes times 1048576 for ATI,
// the OpenCL memory size for Intel. The second case gives both values and expects the 5 from the
// input, not the 10 of the total.
TEST(Coprocs, AvailableRamDefaultsToTheKindsMemory) {
    struct {
        const char* xml;
        double ram;
    } cases[] = {
        {"<coproc_cuda><totalGlobalMem>1073741824</totalGlobalMem></coproc_cuda>", 1073741824.0},
        {"<coproc_cuda><totalGlobalMem>10</totalGlobalMem><available_ram>5</available_ram>"
         "</coproc_cuda>",
         5},
        {"<coproc_ati><localRAM>512</localRAM></coproc_ati>", 512.0 * 1048576},
        {"<coproc_intel_gpu><coproc_opencl><global_mem_size>8589934592</global_mem_size>"
         "</coproc_opencl></coproc_intel_gpu>",
         8589934592.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        COPROCS cp;
        STRING_PARSER sp(std::string("<coprocs>") + c.xml + "</coprocs>", "coprocs");
        ASSERT_EQ(cp.parse(sp.xp), 0);
        EXPECT_EQ(cp.entries[1].available_ram, c.ram);
    }
}

// The second element carries a single integer, so the two dimensions it does not name stay at the
// 0 of the cleared record.
TEST(Coprocs, ThreadAndGridDimensionsAreTextOfUpToThreeIntegers) {
    COPROCS cp;
    STRING_PARSER sp(
        "<coprocs><coproc_cuda><maxThreadsDim>512 512 64</maxThreadsDim>"
        "<maxGridSize>65535</maxGridSize></coproc_cuda></coprocs>",
        "coprocs");
    ASSERT_EQ(cp.parse(sp.xp), 0);
    EXPECT_EQ(cp.cuda.maxThreadsDim[0], 512);
    EXPECT_EQ(cp.cuda.maxThreadsDim[1], 512);
    EXPECT_EQ(cp.cuda.maxThreadsDim[2], 64);
    EXPECT_EQ(cp.cuda.maxGridSize[0], 65535);
    EXPECT_EQ(cp.cuda.maxGridSize[1], 0);
    EXPECT_EQ(cp.cuda.maxGridSize[2], 0);
}

// A kind has one record but may have several entries. The second element has no drvVersion, so the
// 100 of the first remains, while name is replaced. The entries are copies taken as each element
// ends, which is why the first still has a count of 1.
TEST(Coprocs, SecondElementOfAKindAddsAnEntryAndOverlaysTheRecord) {
    COPROCS cp;
    STRING_PARSER sp(
        "<coprocs>"
        "<coproc_cuda><count>1</count><name>A</name><drvVersion>100</drvVersion></coproc_cuda>"
        "<coproc_cuda><count>2</count><name>B</name></coproc_cuda>"
        "</coprocs>",
        "coprocs");
    ASSERT_EQ(cp.parse(sp.xp), 0);
    ASSERT_EQ(cp.entry_count, 3);
    EXPECT_STREQ(cp.entries[1].type, "NVIDIA");
    EXPECT_STREQ(cp.entries[2].type, "NVIDIA");
    EXPECT_EQ(cp.entries[1].count, 1);
    EXPECT_EQ(cp.entries[2].count, 2);
    EXPECT_STREQ(cp.cuda.name, "B");
    EXPECT_EQ(cp.cuda.drvVersion, 100);
}

// Nine Intel elements fill the table before the NVIDIA one arrives. Parsing still succeeds, and
// the NVIDIA record is filled although no entry is left for it. Of its 66 PCI entries the first 64
// are kept, so index 63 holds bus id 63.
TEST(Coprocs, TableAndPciEntriesStopAtTheirLimits) {
    std::string xml = "<coprocs>";
    for (int i = 0; i < 9; i++) xml += "<coproc_intel_gpu></coproc_intel_gpu>";
    xml += "<coproc_cuda><count>70</count>";
    for (int i = 0; i < 66; i++) {
        xml += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    xml += "</coproc_cuda></coprocs>";
    COPROCS cp;
    STRING_PARSER sp(xml, "coprocs");
    ASSERT_EQ(cp.parse(sp.xp), 0);
    EXPECT_EQ(cp.entry_count, MAX_RESOURCE_ENTRIES);
    EXPECT_EQ(cp.cuda.pci_infos[0].bus_id, 0);
    EXPECT_EQ(cp.cuda.pci_infos[63].bus_id, 63);
    // A count above 64 writes no more entries than there are.
    std::string text = write_coprocs(cp, false);
    // Counts the opening tags; starting one character further on each time finds the next one.
    size_t n = 0;
    for (size_t at = text.find("<pci_info>"); at != std::string::npos;
         at = text.find("<pci_info>", at + 1)) {
        n++;
    }
    EXPECT_EQ(n, 64u);
}

// Three ways for the input to stop early. A kind element cut off in the middle fails, leaves no
// entry but the CPU's and clears the record, although count and name had been read. The same holds
// when a name of 5000 characters comes before the break.
TEST(Coprocs, TruncatedInputClearsTheKindAndFails) {
    COPROCS cp;
    STRING_PARSER sp("<coprocs><coproc_cuda><count>2</count><name>X</name>", "coprocs");
    EXPECT_EQ(cp.parse(sp.xp), RC_XML_PARSE);
    EXPECT_EQ(cp.entry_count, 1);
    EXPECT_EQ(cp.cuda.count, 0);
    EXPECT_STREQ(cp.cuda.name, "");

    COPROCS overlong;
    STRING_PARSER sp3("<coprocs><coproc_ati><name>" + std::string(5000, 'n') + "</name>",
                      "coprocs");
    EXPECT_EQ(overlong.parse(sp3.xp), RC_XML_PARSE);
    EXPECT_STREQ(overlong.ati.name, "");

    // Here the break comes after a complete kind element, so parse() reports the error but keeps
    // the entry.
    COPROCS open;
    STRING_PARSER sp2("<coprocs><coproc_ati><count>1</count></coproc_ati>", "coprocs");
    EXPECT_EQ(open.parse(sp2.xp), RC_XML_PARSE);
    EXPECT_EQ(open.entry_count, 2);  // the complete kind element counts
}

// A new table already holds the CPU entry, so the first NVIDIA entry makes two and adding the same
// type again changes nothing. Ten further types would make thirteen; the table stops at
// MAX_RESOURCE_ENTRIES without failing.
TEST(Coprocs, AddKeepsOneEntryPerGpuTypeAndAtMostEight) {
    COPROCS cp;
    COPROC e{};
    bounded_copy(e.type, "NVIDIA", sizeof e.type);
    cp.add(e);
    cp.add(e);
    EXPECT_EQ(cp.entry_count, 2);
    // The search for an equal type begins at entry 1, so a second CPU entry is accepted, which
    // makes three.
    bounded_copy(e.type, "CPU", sizeof e.type);  // entry 0 is not compared
    cp.add(e);
    EXPECT_EQ(cp.entry_count, 3);
    for (int i = 0; i < 10; i++) {
        snprintf(e.type, sizeof e.type, "gpu%d", i);
        cp.add(e);
    }
    EXPECT_EQ(cp.entry_count, MAX_RESOURCE_ENTRIES);
}

// The groups come in a fixed order, and a kind with a count of 0 has none: at first just the
// NVIDIA group appears. The fields are name, count, megabytes, driver or runtime version and
// OpenCL version number.
TEST(Coprocs, SummaryGroupsPerKindCutToTheBuffer) {
    COPROCS cp;
    cp.cuda.count = 1;
    bounded_copy(cp.cuda.name, "GeForce", sizeof cp.cuda.name);
    cp.cuda.totalGlobalMem = 1073741824.0;
    cp.cuda.drvVersion = 28019;
    bounded_copy(cp.cuda.opencl_prop.opencl_device_version, "OpenCL 1.1",
                 sizeof cp.cuda.opencl_prop.opencl_device_version);
    // Turns "OpenCL 1.1" into the 101 expected at the end of the group.
    cp.cuda.opencl_prop.derive_version_numbers();
    char buf[256];
    cp.summary(buf, sizeof buf);
    EXPECT_STREQ(buf, "[CUDA|GeForce|1|1024MB|28019|101]");

    cp.ati.count = 2;
    bounded_copy(cp.ati.name, "Cypress", sizeof cp.ati.name);
    cp.ati.localRAM = 512;
    bounded_copy(cp.ati.version, "1.4.1848", sizeof cp.ati.version);
    cp.intel_gpu.count = 1;
    bounded_copy(cp.intel_gpu.name, "HD", sizeof cp.intel_gpu.name);
    bounded_copy(cp.intel_gpu.version, "10.18", sizeof cp.intel_gpu.version);
    cp.intel_gpu.opencl_prop.global_mem_size = 2147483648ULL;
    // Set directly instead of derived from a string, as the summary prints just the number.
    cp.intel_gpu.opencl_prop.device_version_number = 120;
    cp.summary(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "[CUDA|GeForce|1|1024MB|28019|101][CAL|Cypress|2|512MB|1.4.1848|0]"
                 "[INTEL|HD|1|2048MB|10.18|120]");
    // Old content in the buffer shows that it is overwritten. Twenty bytes leave room for 19
    // characters and the terminating zero, so the text ends within the memory size.
    char small[20] = "junk";
    cp.summary(small, sizeof small);
    EXPECT_STREQ(small, "[CUDA|GeForce|1|102");
    cp.cuda.totalGlobalMem = 1e300;  // saturates rather than overflowing
    cp.summary(buf, sizeof buf);
    // The prefix is 29 characters long: 16 up to the memory field, 10 digits of the largest int,
    // and "MB|".
    EXPECT_EQ(strncmp(buf, "[CUDA|GeForce|1|2147483647MB|", 29), 0);
}

// clear() comes first because describe() also prints fields that the test does not set. The zero
// versions give "unknown" at first; 536870912 bytes show as 512MB and 2.304e12 as 2304 GFLOPS.
TEST(Coprocs, DescriptionsForMessages) {
    COPROC_CUDA n;
    n.clear();
    bounded_copy(n.name, "GeForce", sizeof n.name);
    n.major = 2;
    n.minor = 1;
    n.totalGlobalMem = 1073741824.0;
    n.available_ram = 536870912.0;
    n.peak_flops = 2.304e12;
    char buf[512];
    n.describe(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "GeForce (driver version unknown, CUDA version unknown, compute capability 2.1, "
                 "1024MB, 512MB available, 2304 GFLOPS peak)");
    // With both versions set, 28019 splits at the hundreds into 280.19 and 4020 at the thousands
    // into 4.20.
    n.drvVersion = 28019;
    n.cudaVersion = 4020;
    n.describe(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "GeForce (driver version 280.19, CUDA version 4.20, compute capability 2.1, "
                 "1024MB, 512MB available, 2304 GFLOPS peak)");

    COPROC_ATI a;
    a.clear();
    bounded_copy(a.name, "Cypress", sizeof a.name);
    bounded_copy(a.version, "1.4.1848", sizeof a.version);
    a.localRAM = 1024;
    a.available_ram = 1073741824.0;
    a.peak_flops = 2.72e12;
    a.describe(buf, sizeof buf);
    EXPECT_STREQ(buf, "Cypress (CAL version 1.4.1848, 1024MB, 1024MB available, 2720 GFLOPS peak)");
}

// No clear() is needed before fake(), which does it itself. Three devices are numbered from 0, so
// index 2 holds 2. ATI takes its memory in bytes like the others but keeps megabytes: 2147483648
// becomes 2048.
TEST(Coprocs, FakeRecordsDescribeWorkingDevices) {
    COPROC_CUDA n;
    n.fake(35288, 4294967296.0, 4e9, 3);
    EXPECT_EQ(n.count, 3);
    EXPECT_EQ(n.device_nums[2], 2);
    EXPECT_EQ(n.drvVersion, 35288);
    EXPECT_EQ(n.totalGlobalMem, 4294967296.0);
    EXPECT_EQ(n.available_ram, 4e9);
    EXPECT_GT(n.peak_flops, 0);
    COPROC_ATI a;
    a.fake(2147483648.0, 2e9, 1);
    EXPECT_EQ(a.localRAM, 2048);
    EXPECT_GT(a.peak_flops, 0);
    COPROC_INTEL_GPU i;
    i.fake(1073741824.0, 1e9, 1);
    EXPECT_EQ(i.opencl_prop.global_mem_size, 1073741824u);
    EXPECT_GT(i.peak_flops, 0);
    // The type comes from the clear() inside fake(), since fake() does not set it.
    EXPECT_STREQ(i.type, "intel_gpu");
}

// Exercises the generic record on its own, outside a table. Its written form carries type and
// count alone, while the reader also takes a speed and a device list.
TEST(Coproc, GenericElementAndRequest) {
    COPROC c{};
    bounded_copy(c.type, "NVIDIA", sizeof c.type);
    c.count = 2;
    STRING_WRITER w;
    c.write(w.out);
    EXPECT_EQ(w.text(), "<coproc>\n   <type>NVIDIA</type>\n   <count>2</count>\n</coproc>\n");

    COPROC back{};
    STRING_PARSER sp(
        "<coproc><type>ATI</type><count>3</count><peak_flops>1e9</peak_flops>"
        "<device_nums>5 4 x 9</device_nums></coproc>",
        "coproc");
    ASSERT_EQ(back.parse(sp.xp), 0);
    EXPECT_STREQ(back.type, "ATI");
    EXPECT_EQ(back.count, 3);
    EXPECT_EQ(back.peak_flops, 1e9);
    // The list replaces the numbers from the front, and positions it does not reach hold their own
    // index: 5 and 4 are taken, index 2 stays 2, and the 9 after the "x" is ignored.
    EXPECT_EQ(back.device_nums[0], 5);
    EXPECT_EQ(back.device_nums[1], 4);
    EXPECT_EQ(back.device_nums[2], 2);  // the list ends at "x"
    EXPECT_EQ(back.device_nums[63], 63);

    // A type is required and so is the closing tag, but a count is not.
    struct {
        const char* xml;
        int rc;
    } cases[] = {
        {"<coproc><count>1</count></coproc>", RC_XML_PARSE},
        {"<coproc><type>CPU</type>", RC_XML_PARSE},
        {"<coproc><type>CPU</type></coproc>", 0},
    };
    for (const auto& k : cases) {
        COPROC g{};
        STRING_PARSER p(k.xml, "coproc");
        EXPECT_EQ(g.parse(p.xp), k.rc) << k.xml;
    }

    // A request may ask for part of a GPU, so its count is fractional, unlike the whole number of
    // devices in a record. It needs a type just the same.
    COPROC_REQUEST r{};
    STRING_PARSER rp("<coproc><type>NVIDIA</type><count>0.5</count></coproc>", "coproc");
    ASSERT_EQ(r.parse(rp.xp), 0);
    EXPECT_STREQ(r.type, "NVIDIA");
    EXPECT_EQ(r.count, 0.5);
    COPROC_REQUEST untyped{};
    STRING_PARSER up("<coproc><count>0.5</count></coproc>", "coproc");
    EXPECT_EQ(untyped.parse(up.xp), RC_XML_PARSE);
}
