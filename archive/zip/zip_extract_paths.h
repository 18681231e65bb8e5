// The destination of an extraction as its safety checks see it: its real
// path, the names at its top that belong to someone else, and whether a
// path, a link on the way or a link's target stays inside it. Only looks at
// the file system (lstat, realpath, readlink); what is made is up to the
// extraction.
#pragma once

#include <string>

#include "archive/zip/zip_engine.h"

// name in the directory dir, a real path ("/" included).
std::string join_path(const std::string& dir, const std::string& name);

class EXTRACT_DESTINATION {
  public:
    // real_dest is the destination with every symbolic link resolved; the
    // kept names are those of rules.reserved, which must outlive this.
    EXTRACT_DESTINATION(std::string real_dest, const EXTRACT_RULES& rules)
        : real_dest(std::move(real_dest)), rules(rules) {}

    const std::string& real() const { return real_dest; }

    // Whether real (a path without links) is the destination or below it.
    bool is_inside(const std::string& real) const;

    // Whether real (a path without links) is a kept name at the top of the
    // destination or lies below one.
    bool is_kept(const std::string& real) const;

    // Where the symbolic link at path finally leads, into resolved, when
    // that is inside the destination; otherwise false and resolved is left
    // as it was. A dangling link counts as outside: writing through it
    // would create its target wherever that is.
    bool link_inside(const std::string& path, std::string& resolved) const;

    // Whether target, read from the real directory dir as the system reads
    // a link's target, stays inside the destination: no ".." above it and
    // no link on the way that leads out. Parts that do not exist yet are
    // taken as plain names. where is the place it leads to; hops, the links
    // already followed to get to dir.
    bool target_inside(const std::string& dir, const std::string& target, std::string& where,
                       int hops = 0) const;

  private:
    std::string real_dest;
    const EXTRACT_RULES& rules;
};
