# Optional sanitizer builds: -DDRIVER_ASAN=ON or -DDRIVER_TSAN=ON (not both), each in a build
# folder of its own:
#
#   BUILD_DIR=build-asan scripts/build.sh -DDRIVER_ASAN=ON   # AddressSanitizer + UBSan
#   BUILD_DIR=build-tsan scripts/build.sh -DDRIVER_TSAN=ON   # ThreadSanitizer
#
# UBSan's vptr check needs the type information of every polymorphic class it meets, and Debian's
# SOCI libraries do not export theirs (linking the store fails on "typeinfo for
# soci::postgresql_session_backend"): the check is left out, the rest of UBSan stays. UBSan as
# GCC enables it does not check float-to-integer conversions; they are added, since values from
# outside (JSON numbers, stored reals) meet integer types. Reports go to standard error and the
# program continues; UBSAN_OPTIONS=halt_on_error=1 makes the first report fatal.
function(apply_sanitizers target)
  if(DRIVER_ASAN AND DRIVER_TSAN)
    message(FATAL_ERROR "DRIVER_ASAN and DRIVER_TSAN cannot be combined")
  endif()
  if(DRIVER_ASAN)
    set(flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=vptr)
    target_compile_options(${target} INTERFACE ${flags} -fno-omit-frame-pointer)
    target_link_options(${target} INTERFACE ${flags})
  elseif(DRIVER_TSAN)
    target_compile_options(${target} INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} INTERFACE -fsanitize=thread)
  endif()
endfunction()
