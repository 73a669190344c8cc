// A program that carries only a product version note, for the update package tests. Run from an install, it
// notes its start in the file QUILLMERE_TEST_VERSION_LOG names and on its standard error, and refuses to start
// when QUILLMERE_TEST_BROKEN_VERSION names its version.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
#ifdef QUILLMERE_PRODUCT_VERSION
    if (const char* log = std::getenv("QUILLMERE_TEST_VERSION_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "started %s\n", QUILLMERE_PRODUCT_VERSION);
            std::fclose(file);
        }
    }
    std::fprintf(stderr, "version %s started\n", QUILLMERE_PRODUCT_VERSION);
    if (const char* broken = std::getenv("QUILLMERE_TEST_BROKEN_VERSION")) {
        if (std::strcmp(broken, QUILLMERE_PRODUCT_VERSION) == 0) return 3;
    }
#endif
    return 0;
}
