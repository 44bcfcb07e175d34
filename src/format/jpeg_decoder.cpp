// JPEG color images of Ethernet devices, decoded with libjpeg-turbo.
//
// libjpeg reports fatal errors through error_exit, which must not return; the
// decoder jumps back to the entry with longjmp. Nothing between setjmp and the
// jump may own resources with destructors, so the decoding function is plain C
// in style and keeps all its state in the decompression object on the stack.
#include "support/guard.h"

#include <velmarix/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr pub; // first member: libjpeg sees only this part
    std::jmp_buf jump;
};

void errorExit(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Warnings about damaged data are not worth a message on stderr: the frame is
// delivered with whatever could be decoded.
void outputMessage(j_common_ptr) {}

ORV_Status decodeJpeg(const uint8_t *jpg, uint32_t jpgLen, uint8_t *rgb, uint32_t rgbLen) {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = outputMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return ORV_StatusRuntimeError;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char *>(jpg), jpgLen);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !jpeg_start_decompress(&cinfo)) {
        jpeg_destroy_decompress(&cinfo);
        return ORV_StatusRuntimeError;
    }
    const uint64_t stride = uint64_t{cinfo.output_width} * static_cast<uint64_t>(cinfo.output_components);
    if (stride == 0) {
        jpeg_destroy_decompress(&cinfo);
        return ORV_StatusRuntimeError;
    }
    // Scanlines go straight into their row of the output: the one-entry row
    // array points at the next row, after checking that the row fits.
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint64_t end = (uint64_t{cinfo.output_scanline} + 1) * stride;
        if (end > rgbLen) {
            jpeg_destroy_decompress(&cinfo);
            return ORV_StatusRuntimeError;
        }
        JSAMPROW row = rgb + (end - stride);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            jpeg_destroy_decompress(&cinfo);
            return ORV_StatusRuntimeError;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return ORV_StatusOk;
}

} // namespace

extern "C" ORV_Status ORVdecodeJpgToRgb24(ORV_WrapperInst *, uint8_t *jpg, uint32_t jpgLen, uint8_t *rgb,
                                          uint32_t rgbLen) {
    return orv::guard([&]() -> ORV_Status {
        if (!jpg || !rgb) return ORV_StatusInvalidParameter;
        return decodeJpeg(jpg, jpgLen, rgb, rgbLen);
    });
}
