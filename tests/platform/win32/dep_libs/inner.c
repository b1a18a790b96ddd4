/* A library that another one needs: the dynamic-library tests place it in "depdlls" beside the
 * library that imports it. */
__declspec(dllexport) int dep_inner_answer(void) {
    return 42;
}
