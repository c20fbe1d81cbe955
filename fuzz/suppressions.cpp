// Leaks that are not ours, for every target: the AV1 and HEVC decoders under libheif keep a
// few bytes of their own on some damaged inputs, whichever target's bytes reach them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdav1d\nleak:libde265\nleak:libaom\n";
}
