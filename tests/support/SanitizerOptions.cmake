# The sanitizer settings of every test, in one place. The test main's default-option hooks are
# generated from these lists (SanitizerOptions.h.in), and the tests that run programs without
# that main (end-to-end scripts, fuzz replays, the programs a test starts) get the same lists as
# environment, so the two cannot drift apart.
set(ZANTHE_ASAN_OPTIONS detect_leaks=1 abort_on_error=0 strict_string_checks=1)
set(ZANTHE_LSAN_OPTIONS "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp" print_suppressions=0)
set(ZANTHE_UBSAN_OPTIONS print_stacktrace=1 halt_on_error=1)

# The same lists joined as the sanitizers read them, option:option.
list(JOIN ZANTHE_ASAN_OPTIONS ":" ZANTHE_ASAN_OPTIONS_STRING)
list(JOIN ZANTHE_LSAN_OPTIONS ":" ZANTHE_LSAN_OPTIONS_STRING)
list(JOIN ZANTHE_UBSAN_OPTIONS ":" ZANTHE_UBSAN_OPTIONS_STRING)

# zanthe_sanitizer_env(<out-var> [ASAN <extra options...>])
# Sets <out-var> to the settings as NAME=VALUE entries for a test's ENVIRONMENT property, with
# any extra ASan options after the suite's own.
function(zanthe_sanitizer_env out)
    cmake_parse_arguments(ARG "" "" "ASAN" ${ARGN})
    set(asan ${ZANTHE_ASAN_OPTIONS} ${ARG_ASAN})
    list(JOIN asan ":" asan)
    set(${out}
        "ASAN_OPTIONS=${asan}"
        "LSAN_OPTIONS=${ZANTHE_LSAN_OPTIONS_STRING}"
        "UBSAN_OPTIONS=${ZANTHE_UBSAN_OPTIONS_STRING}"
        PARENT_SCOPE)
endfunction()
