// Process entry. The start-up sequence is filled in step by step; this first form only parses
// nothing and reports itself.
#include <cstdio>

#include "util/error.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    util::logger("quillmaren")->info("Quillmaren v1.0.78 starting");
    return 0;
}
