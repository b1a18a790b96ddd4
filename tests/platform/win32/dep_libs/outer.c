/* A library that imports dep_inner.dll by name, as a third-party library imports its own
 * dependencies: it loads only where the loader finds dep_inner.dll. */
__declspec(dllimport) int dep_inner_answer(void);

__declspec(dllexport) int dep_outer_answer(void) {
    return dep_inner_answer() + 1;
}
