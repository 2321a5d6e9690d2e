// A library whose code of interest is not exported: once stripped, only a
// separate debugging file can name it.
namespace {

[[gnu::noinline]] int HiddenFromTheExports(int x) { return x * 3 + 1; }

}  // namespace

extern "C" const void* FixtureHiddenCode() {
  // Called, so that the function stays with its code and symbol.
  return HiddenFromTheExports(1) == 4 ? reinterpret_cast<const void*>(&HiddenFromTheExports)
                                      : nullptr;
}
