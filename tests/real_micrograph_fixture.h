// The real micrograph of small, closely packed particles, read in place from
// the shared test data; tests skip it when it is not at hand.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "mrcfile.h"
#include "process2d_raw.h"

namespace vorn_test {

// The real micrograph of small packed particles (4096 x 4096 at 0.66655 A per
// pixel, particles of about 100 A), binned by 4 (2.6662 A per pixel), written
// to name; false when it is not at hand.
inline bool write_binned_real(const std::string& name) {
    const std::string real = std::string(VORN_SIM_DATA) + "/../real/epu2.9_example.mrc";
    MRC_HEAD head;
    std::vector<float> full;
    if (!std::filesystem::is_regular_file(real) || mrcf_read_head(real.c_str(), &head) != 0 ||
        mrcf_read_sliceN(real.c_str(), 0, full) != 0)
        return false;
    const int f = 4, nx = head.nx / f, ny = head.ny / f;
    std::vector<float> binned((size_t)nx * ny);
    cpu_2d_meanshrink(binned.data(), full.data(), head.nx, head.ny, f);
    return mrcf_write_xyz_data(name.c_str(), binned.data(), nx, ny, 1) == 0;
}

}  // namespace vorn_test
