# The dispatcher dlopen()s its runtime by bare name, and the loader searches
# the executable's DT_RPATH for it (DT_RUNPATH is not consulted for a library's
# own dlopen). So every binary that must find our CPU runtime gets exactly one
# $ORIGIN-relative DT_RPATH, identical in the build and the install tree.
function(pellmark_use_private_runtime target)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/../${PELLMARK_PRIVATE_LIBDIR}"
    SKIP_BUILD_RPATH OFF)
  target_link_options(${target} PRIVATE "LINKER:--disable-new-dtags")
  if(TARGET mfx_cpu_runtime)
    # Not linked: only built alongside, so the dispatcher finds it at run time.
    add_dependencies(${target} mfx_cpu_runtime)
  endif()
endfunction()
