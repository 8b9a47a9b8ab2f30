// Keeps a library target valid while its folder has no sources yet.
namespace {
[[maybe_unused]] int placeholder = 0;
}
