/*
 * Turns the lens records of a recording into listing lines or into one JSON object. Both public
 * functions read the file anew with ORVreadMoxstreamLens and treat a failed read the same as a
 * file that has neither a lens model nor a colour lens. After that the has... flags decide which
 * records appear, and a local helper formats each record as text or as JSON. The two outputs test
 * the same flags separately, so a new record has to be added to both.
 */
#include "lens_info.h"

#include "json_writer.h"

#include <velmarix/recording.h>

#include <cstdio>

namespace velmarix_cli {

namespace {

std::string describe(const ORV_IntrinsicData &p) {
    char text[256];
    std::snprintf(text, sizeof text, "%ux%u fx %.2f fy %.2f cx %.2f cy %.2f k1 %.4g k2 %.4g k3 %.4g p1 %.4g p2 %.4g",
                  p.xRes, p.yRes, p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2);
    return text;
}

std::string describe(const ORV_ExtrinsicData &e) {
    char text[256];
    std::snprintf(text, sizeof text, "translation %.1f %.1f %.1f mm, rotation [%.5f %.5f %.5f; %.5f %.5f %.5f; %.5f %.5f %.5f]",
                  e.translation[0], e.translation[1], e.translation[2], e.rotation[0], e.rotation[1], e.rotation[2],
                  e.rotation[3], e.rotation[4], e.rotation[5], e.rotation[6], e.rotation[7], e.rotation[8]);
    return text;
}

std::string intrinsicJson(const ORV_IntrinsicData &p) {
    JsonLine j;
    j.integer("width", p.xRes).integer("height", p.yRes).number("fx", p.fx).number("fy", p.fy).number("cx", p.cx)
        .number("cy", p.cy).number("k1", p.k1).number("k2", p.k2).number("k3", p.k3).number("p1", p.p1)
        .number("p2", p.p2);
    return j.str();
}

std::string extrinsicJson(const ORV_ExtrinsicData &e) {
    std::string r = "{\"rotation\":[";
    char n[48];
    for (int i = 0; i < 9; ++i) {
        // The comma goes before each element but the first. Nine significant digits are enough to
        // read a 32-bit float back unchanged, while the listing rounds for the eye.
        std::snprintf(n, sizeof n, "%s%.9g", i ? "," : "", e.rotation[i]);
        r += n;
    }
    r += "],\"translation_mm\":[";
    for (int i = 0; i < 3; ++i) {
        std::snprintf(n, sizeof n, "%s%.9g", i ? "," : "", e.translation[i]);
        r += n;
    }
    return r + "]}";
}

} // namespace

std::vector<std::string> lensInfoLines(const char *path) {
    ORV_MoxstreamLens lens;
    std::vector<std::string> lines;
    // A read error and a file without lens data give the same line, so the caller always gets at
    // least one line from this branch.
    if (ORVreadMoxstreamLens(path, &lens) != ORV_StatusOk || (!lens.hasLensModel && !lens.hasColorLens)) {
        lines.push_back("lens:             none recorded (points need the camera's lens parameters)");
        return lines;
    }
    const char *names[2] = {"depth sensor", "colour sensor"};
    for (int i = 0; i < 2; ++i)
        if (lens.hasIntrinsic[i]) lines.push_back(std::string("lens:             ") + names[i] + ": " + describe(lens.intrinsic[i]));
    for (int i = 0; i < 2; ++i)
        if (lens.hasExtrinsic[i])
            lines.push_back(std::string("lens:             transform ") + char('0' + i) +
                            (i == 0 ? " (depth to colour): " : ": ") + describe(lens.extrinsic[i]));
    if (lens.hasColorLens) lines.push_back("lens:             colour intrinsics record: " + describe(lens.colorLens));
    // The value 2 leaves the line out; 0 means as the sensor saw them, and other values mean
    // undistorted.
    if (lens.colorUndistorted != 2)
        lines.push_back(std::string("lens:             colour images ") +
                        (lens.colorUndistorted ? "undistorted by the library" : "as the sensor saw them"));
    return lines;
}

std::string lensInfoJson(const char *path) {
    ORV_MoxstreamLens lens;
    // The bare word null is itself a JSON value, so the caller can insert the result without
    // looking at it.
    if (ORVreadMoxstreamLens(path, &lens) != ORV_StatusOk || (!lens.hasLensModel && !lens.hasColorLens)) return "null";
    std::string r = "{";
    auto add = [&](const char *key, const std::string &value) {
        // The text starts as "{", so a size above 1 means a member is already there and a comma is
        // due. The value goes in as it is and must already be valid JSON; only the key is quoted
        // here.
        if (r.size() > 1) r += ',';
        appendJsonString(r, key);
        r += ':';
        r += value;
    };
    if (lens.hasIntrinsic[0]) add("depth", intrinsicJson(lens.intrinsic[0]));
    if (lens.hasIntrinsic[1]) add("color", intrinsicJson(lens.intrinsic[1]));
    if (lens.hasExtrinsic[0]) add("depth_to_color", extrinsicJson(lens.extrinsic[0]));
    if (lens.hasExtrinsic[1]) add("transform_1", extrinsicJson(lens.extrinsic[1]));
    if (lens.hasColorLens) add("color_record", intrinsicJson(lens.colorLens));
    if (lens.colorUndistorted != 2) add("color_undistorted", lens.colorUndistorted ? "true" : "false");
    return r + "}";
}

} // namespace velmarix_cli
