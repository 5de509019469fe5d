// Keeps the core library non-empty before any core file exists.
namespace quiltra { int core_library_anchor = 0; }
