// Test helpers for the records: parsing from a string in memory, writing
// into a string, and reading golden fixtures from records/testdata.
#pragma once

#include <string>

#include "xml/mfile.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

// A parser over a copy of text. With start_tag set, the first item is read
// and must be that tag, as a record parser finds it.
struct STRING_PARSER {
    std::string text;
    TEXT_STREAM in;
    XML_PARSER xp;

    explicit STRING_PARSER(const std::string& t, const char* start_tag = nullptr);
    STRING_PARSER(const STRING_PARSER&) = delete;
    STRING_PARSER& operator=(const STRING_PARSER&) = delete;
};

// Collects what a record writes through a TEXT_STREAM.
struct STRING_WRITER {
    MFILE mf;
    TEXT_STREAM out;

    STRING_WRITER() { out.attach_mfile(&mf); }
    std::string text() const { return std::string(mf.data ? mf.data : "", mf.length); }
};

// The contents of records/testdata/name; fails the test when unreadable.
std::string read_testdata(const char* name);

struct OPENCL_DEVICE_PROP;

// An OpenCL record with every field of the XML form set to a distinct value.
OPENCL_DEVICE_PROP sample_opencl_prop();

// Compares every field of the XML form except vendor_id, which is not read.
void expect_same_opencl_xml(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b);
