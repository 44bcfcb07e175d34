#!/bin/sh
# Every symbol the shared library defines must be a public name: an ORV
# function or table, a checksum function or table, or the recording keys.
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' |
      grep -Ev '^(ORV[A-Za-z0-9_]*|orv[A-Z][A-Za-z0-9_]*|crc16_ccitt.*|CRCCCITT|CRC32ccitt|crc32_block|crc32_byte|crc7|crc7_byte|crc16tab|crc32tab_ccitt|crc7tab|cvRemapRgb24|cvRemapRgb565|initUndistortRectifyMapPh|initUndistortRectifyMapFe|VELMARIX_2|_init|_fini|_edata|_end|__bss_start)$')
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
