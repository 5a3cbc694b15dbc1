// The whole tags of a body, found by a walker of the tests' own, apart
// from src/swf/tag_walker: what a salvage of the body keeps, and how -t
// words the body's cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a salvage keeps of a body handed out up to its break.
struct kept_tags {
    bool keeps = false;          // a tag after the frame count is whole
    size_t kept = 0;             // body bytes kept
    bool end_kept = false;       // the End tag is among them
    unsigned frames = 0;         // ShowFrame tags among them, 65,535 at most
    unsigned declared_frames = 0;
    size_t count_offset = 0;     // where the frame count is
    std::vector<size_t> ends;    // where each whole tag ends, up to the End tag
    std::vector<unsigned> codes; // the code of each
    std::string cut;             // how the body breaks off, as -t words it; "" when it does not
};

// Walks body (everything after a movie's 8-byte header) up to its End tag.
kept_tags whole_tags(const std::string& body);

// The words -t ends a broken movie's error line with, for a body of which
// decoded was handed out: "; --salvage keeps F of D frames", or "" when
// nothing is kept.
std::string salvage_keeps(const std::string& decoded);
