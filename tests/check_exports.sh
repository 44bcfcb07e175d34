#!/bin/sh
# Every symbol the shared library defines must match a name or pattern of the
# version script's global list (src/velmarix.map), and nothing else: the list
# is read from the script itself, so the two cannot drift apart.
lib="$1"
map="$2"
# The global: section, one entry per `name;`, as anchored regular expressions
# (a trailing * in the script matches any rest of the name).
allowed=$(sed -n '/global:/,/local:/p' "$map" | sed -e 's#/\*.*\*/##' -e 's/global://' -e 's/local:.*//' |
          tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sed -e 's/\*/.*/g' -e 's/^/^/' -e 's/$/$/')
if [ -z "$allowed" ]; then
  echo "no global names read from $map"; exit 1
fi
# Linker-made symbols and the version node itself are always present.
allowed="$allowed
^VELMARIX_2$
^_init$
^_fini$
^_edata$
^_end$
^__bss_start$"
patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
printf '%s\n' "$allowed" >"$patterns"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -Ev -f "$patterns")
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
# Interface functions reached through the handle are exported as well; the
# K40 family must be there in full.
required="ORVK40open ORVK40close ORVK40isRunning ORVK40isConnected ORVK40setFrameMode ORVK40getFrame
ORVK40flushFrameQueue ORVK40setLibParam ORVK40getLibParam ORVK40startGrabbing ORVK40readRegister
ORVK40writeRegister ORVK40setIntegrationTime ORVK40getIntegrationTime ORVK40setFrameRate ORVK40getFrameRate
ORVK40setModulationFrequency ORVK40getModulationFrequency ORVK40setGlobalOffset ORVK40getGlobalOffset
ORVK40sendReset ORVK40restoreDefaultConfig ORVK40writeCurrentConfigToNvm ORVK40getDeviceInfo
ORVK40flashUpdate ORVK40flashRead ORVK40startDiscovery ORVK40stopDiscovery"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
missing=""
for name in $required; do
  printf '%s\n' "$exported" | grep -qx "$name" || missing="$missing $name"
done
if [ -n "$missing" ]; then
  echo "missing exported symbols:$missing"; exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
