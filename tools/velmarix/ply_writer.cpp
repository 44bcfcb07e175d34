/*
 * Turns the X, Y and Z channels of a frame into a PLY point cloud, with colour and amplitude when
 * they can be used. colorCameraOf fills a ColorCamera from an open handle; passed on in PlyInput,
 * it lets writePly build the registration that finds a colour for the points. Channel sizes are
 * checked before elements are read, and the points to keep are chosen before the header is built,
 * because the header states their number.
 */
#include "ply_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velmarix_cli {

namespace {

// Does no bounds check, so covers() must have accepted the channel for this index range. An
// unsupported format gives NAN, which makes writePly drop the point when it comes from X, Y or Z.
// memcpy is used because the bytes need not be aligned.
double valueAt(const ORV_Channel *c, size_t i) {
    const uint8_t *p = c->data;
    switch (c->dataFormat) {
    case ORV_DataFormatFloat32: {
        float f;
        std::memcpy(&f, p + 4 * i, 4);
        return f;
    }
    // Joins the low byte first: 0x34 0x12 gives 0x1234, which is 4660. The cast to int16_t
    // restores the sign, so 0xFF 0xFF gives -1.
    case ORV_DataFormatSInt16: return int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
    case ORV_DataFormatUInt16: return uint16_t(p[2 * i] | p[2 * i + 1] << 8);
    case ORV_DataFormatUInt8: return p[i];
    case ORV_DataFormatFloat64: {
        double d;
        std::memcpy(&d, p + 8 * i, 8);
        return d;
    }
    default: return NAN;
    }
}

// The low four bits of the format value are taken as bytes per element. covers() treats 0 as
// unusable.
size_t elementSize(ORV_DataFormat f) { return size_t(f) & 0x0F; }

// For 640 x 480 points of 4 bytes, the channel must hold at least 1228800 bytes.
bool covers(const ORV_Channel *c, size_t n) {
    return c && c->data && elementSize(c->dataFormat) && size_t(c->dataLen) >= n * elementSize(c->dataFormat);
}

// Closes the file on an early return. writePly closes it by hand to see the result, then clears
// `f` so the destructor does not close it again.
struct File {
    FILE *f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

} // namespace

bool colorCameraOf(ORV_WrapperInst *handle, const char *recording, ColorCamera *out) {
    ORV_IntrinsicData sets[2];
    ORV_ExtrinsicData transforms[2];
    // Passed by address with the capacity of the arrays, which hold two entries each.
    uint32_t setLen = 2, transformLen = 2;
    if (!handle || ORVgetLensParameters(handle, sets, &setLen, transforms, &transformLen) != ORV_StatusOk) return false;
    // Set 1 is the colour sensor's, transform 0 carries depth points into it.
    if (sets[1].fx == 0 || sets[1].xRes == 0) return false;
    out->lens = sets[1];
    out->depthToColor = transforms[0];
    const float *r = transforms[0].rotation;
    // Indices 0, 4 and 8 are the diagonal of the 3 x 3 rotation. Clearing the struct and setting
    // them to 1 gives the identity; a matrix of zeros would collapse the points onto one spot.
    if (r[0] == 0 && r[4] == 0 && r[8] == 0) { // no transform recorded: the sensors coincide
        std::memset(&out->depthToColor, 0, sizeof out->depthToColor);
        out->depthToColor.rotation[0] = out->depthToColor.rotation[4] = out->depthToColor.rotation[8] = 1;
    }
    float enabled = 0;
    // A recording is judged by the note in its file, a live camera by the library's current
    // setting. If either cannot be read, the images count as not undistorted. writePly picks the
    // registration flag from this.
    if (recording) {
        ORV_MoxstreamLens lens;
        out->undistorted = ORVreadMoxstreamLens(recording, &lens) == ORV_StatusOk && lens.colorUndistorted == 1;
    } else {
        out->undistorted = ORVgetLibParam(handle, ORV_LibParamUndistortEnabled, &enabled) == ORV_StatusOk && enabled != 0;
    }
    return true;
}

// Use `result` only when this returns true: `colored` is counted while the points are formatted,
// before the file is known to be complete.
bool writePly(const std::string &path, const PlyInput &in, bool ascii, PlyResult *result, std::string *error) {
    *result = PlyResult{};
    if (!in.x || !in.y || !in.z) {
        *error = "no points";
        return false;
    }
    const size_t n = size_t(in.z->xRes) * in.z->yRes;
    for (const ORV_Channel *c : {in.x, in.y})
        if (c->xRes != in.z->xRes || c->yRes != in.z->yRes || !covers(c, n)) {
            *error = "the X/Y/Z channels differ in size or are incomplete";
            return false;
        }
    if (!covers(in.z, n)) {
        *error = "the Z channel is incomplete";
        return false;
    }
    // An amplitude channel that does not match is left out without an error, unlike X, Y and Z.
    const bool withAmplitude =
        in.amplitude && in.amplitude->xRes == in.z->xRes && in.amplitude->yRes == in.z->yRes && covers(in.amplitude, n);

    // Colour through the registration.
    std::vector<ORV_RegisteredPoint> registered;
    // Colour is optional too: if the registration cannot be created or applied, the file is
    // written without it. `registered` has one entry per grid position, so it is indexed by the
    // original `i`, not by the place in `keep`.
    bool withColor = false;
    if (in.color && in.camera) {
        ORV_Registration *reg = nullptr;
        const uint32_t flags = in.camera->undistorted ? ORV_RegistrationFlagColorUndistorted : ORV_RegistrationFlagNone;
        if (ORVcreateRegistration(&in.camera->lens, &in.camera->depthToColor, flags, &reg) == ORV_StatusOk) {
            registered.resize(n);
            withColor = ORVregisterPoints(reg, in.x, in.y, in.z, in.color, registered.data(), uint32_t(n)) ==
                        ORV_StatusOk;
            ORVfreeRegistration(&reg);
        }
        if (!withColor) registered.clear();
    }

    std::vector<size_t> keep;
    keep.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = valueAt(in.x, i), y = valueAt(in.y, i), z = valueAt(in.z, i);
        // A point at exactly (0, 0, 0) counts as no measurement; (0, 0, 500) is kept.
        if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) || (x == 0 && y == 0 && z == 0)) continue;
        keep.push_back(i);
    }

    std::string head = std::string("ply\nformat ") + (ascii ? "ascii" : "binary_little_endian") +
                       " 1.0\ncomment written by velmarix; coordinates in millimetres\nelement vertex " +
                       std::to_string(keep.size()) + "\nproperty float x\nproperty float y\nproperty float z\n";
    // The order of the properties must match the order in which the loop below writes the values.
    // With colour and amplitude, a binary vertex takes 12 + 3 + 4 = 19 bytes.
    if (withColor) head += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (withAmplitude) head += "property float amplitude\n";
    head += "end_header\n";

    const std::string temporary = path + ".part";
    File file;
    file.f = std::fopen(temporary.c_str(), "wb");
    if (!file.f) {
        *error = std::string("cannot create ") + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), file.f) == head.size();
    std::vector<uint8_t> bin;
    std::string text;
    for (size_t i : keep) {
        const float p[3] = {float(valueAt(in.x, i)), float(valueAt(in.y, i)), float(valueAt(in.z, i))};
        uint8_t rgb[3] = {128, 128, 128};
        if (withColor && registered[i].view == ORV_PointViewSeen) {
            std::memcpy(rgb, registered[i].rgb, 3);
            ++result->colored;
        }
        const float a = withAmplitude ? float(valueAt(in.amplitude, i)) : 0.0f;
        if (ascii) {
            char line[160];
            // Nine significant digits are enough to read back the same float. At up to 15
            // characters per number, a full line takes about 75, so 160 leaves room.
            int len = std::snprintf(line, sizeof line, "%.9g %.9g %.9g", p[0], p[1], p[2]);
            if (withColor) len += std::snprintf(line + len, sizeof line - size_t(len), " %u %u %u", rgb[0], rgb[1], rgb[2]);
            if (withAmplitude) len += std::snprintf(line + len, sizeof line - size_t(len), " %.9g", a);
            text.append(line, size_t(len));
            text += '\n';
        } else {
            // x86-64 floats are little-endian already.
            const uint8_t *b = reinterpret_cast<const uint8_t *>(p);
            bin.insert(bin.end(), b, b + 12);
            if (withColor) bin.insert(bin.end(), rgb, rgb + 3);
            if (withAmplitude) {
                const uint8_t *ab = reinterpret_cast<const uint8_t *>(&a);
                bin.insert(bin.end(), ab, ab + 4);
            }
        }
    }
    if (ascii) ok = ok && std::fwrite(text.data(), 1, text.size(), file.f) == text.size();
    else ok = ok && std::fwrite(bin.data(), 1, bin.size(), file.f) == bin.size();
    // fclose stands first so that it runs even after a failed write. Its result matters because
    // buffered data may reach the disk only now.
    ok = std::fclose(file.f) == 0 && ok;
    file.f = nullptr;
    // The rename is tried only after a complete write, so a file already at `path` stays as it was
    // if writing fails.
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    result->points = keep.size();
    result->hasColor = withColor;
    result->hasAmplitude = withAmplitude;
    return true;
}

} // namespace velmarix_cli
