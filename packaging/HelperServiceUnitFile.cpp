// Writes the helper's systemd unit for the default locations to the file named by the one argument: the
// unit file that ships, generated from the text the install writes.
#include <fstream>
#include <iostream>

#include "Platform/HelperServiceLocations.h"
#include "Platform/HelperServiceUnit.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: quillmere-helper-unit FILE\n";
        return 2;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << HelperServiceUnit::render(HelperServiceLocations{});
    file.close();
    if (!file) {
        std::cerr << "quillmere-helper-unit: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
