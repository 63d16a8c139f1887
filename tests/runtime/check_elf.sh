#!/bin/sh
# Checks how a binary finds the private runtime and what the runtime exports.
#   check_elf.sh rpath <binary>    one DT_RPATH (no DT_RUNPATH), $ORIGIN-relative,
#                                  without an empty element
#   check_elf.sh exports <library> the dynamic symbol table defines exactly the
#                                  dispatcher's function table
set -eu

fail() { echo "FAIL: $*" >&2; exit 1; }

case "$1" in
rpath)
  dyn=$(readelf -d "$2")
  if echo "$dyn" | grep -q '(RUNPATH)'; then fail "$2 has a RUNPATH"; fi
  count=$(echo "$dyn" | grep -c '(RPATH)' || true)
  [ "$count" -eq 1 ] || fail "$2 has $count RPATH entries"
  value=$(echo "$dyn" | sed -n 's/.*(RPATH).*\[\(.*\)\]$/\1/p')
  case ":$value:" in *::*) fail "$2 RPATH '$value' has an empty element" ;; esac
  [ "$value" = '$ORIGIN/../lib/pellmark' ] || fail "$2 RPATH is '$value'"
  echo "$2: RPATH $value"
  ;;
exports)
  expected=$(for name in \
    MFXInit MFXInitEx MFXClose MFXJoinSession MFXQueryIMPL MFXQueryVersion MFXDisjoinSession \
    MFXSetPriority MFXGetPriority MFXDoWork \
    MFXVideoCORE_SetBufferAllocator MFXVideoCORE_SetFrameAllocator MFXVideoCORE_SetHandle \
    MFXVideoCORE_GetHandle MFXVideoCORE_SyncOperation MFXVideoCORE_QueryPlatform; do echo "$name"; done
    for f in Query QueryIOSurf Init Reset Close GetVideoParam GetEncodeStat EncodeFrameAsync; do echo "MFXVideoENCODE_$f"; done
    for f in Query DecodeHeader QueryIOSurf Init Reset Close GetVideoParam GetDecodeStat SetSkipMode GetPayload \
             DecodeFrameAsync; do echo "MFXVideoDECODE_$f"; done
    for f in Query QueryIOSurf Init Reset Close GetVideoParam GetVPPStat RunFrameVPPAsync RunFrameVPPAsyncEx; do
      echo "MFXVideoVPP_$f"; done
    for c in ENC PAK; do
      for f in Query QueryIOSurf Init Reset Close ProcessFrameAsync GetVideoParam; do echo "MFXVideo${c}_$f"; done
    done
    for f in Register Unregister ProcessFrameAsync GetPlugin; do echo "MFXVideoUSER_$f"; done)
  expected=$(echo "$expected" | LC_ALL=C sort)
  [ "$(echo "$expected" | wc -l)" -eq 62 ] || fail "table list is incomplete"
  # Defined symbols only; weak and undefined references are not exports.
  actual=$(readelf --wide --dyn-syms "$2" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" && $4 != "FILE" { sub(/@.*/, "", $8); print $8 }' | LC_ALL=C sort -u)
  if [ "$actual" != "$expected" ]; then
    echo "missing:"; echo "$expected" | grep -vxF "$actual" || true
    echo "extra:"; echo "$actual" | grep -vxF "$expected" || true
    fail "$2 does not export exactly the dispatcher's table"
  fi
  flags=$(readelf -d "$2")
  echo "$flags" | grep -q 'NODELETE' || fail "$2 is not linked with -z nodelete"
  echo "$2: exports exactly the table of 62 functions"
  ;;
*)
  fail "unknown check $1"
  ;;
esac
