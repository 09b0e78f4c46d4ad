# Sourced by run.sh and demo.sh, which run the same three programs from the same build.
#
# build_programs sets programs to the folder that holds tellwyn-app, tellwyn-call and
# tellwyn-sandbox: PREBUILT as it is (no setup, no configuring, no building), else BUILD_DIR
# (default build-run) after installing what is missing and building the three there, with
# CMAKE_BUILD_PARALLEL_LEVEL jobs or one per core.
build_programs() {
  if [[ -n ${PREBUILT:-} ]]; then
    programs=$PREBUILT
    return
  fi
  programs=${BUILD_DIR:-build-run}
  bash scripts/setup.sh run
  if [[ ! -f $programs/build.ninja ]]; then
    cmake --preset run -B "$programs" >/dev/null
  fi
  cmake --build "$programs" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target tellwyn-app tellwyn-call tellwyn-sandbox
}
