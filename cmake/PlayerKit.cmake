# The real libplayerc++ as an INTERFACE target, tovrin_real_playercpp, from a pkg-config
# module: a name ("playerc++") or the path of a .pc file. libplayerc++'s headers use
# Boost.Bind's global placeholders, so the target defines them for whoever links it.
function(tovrin_add_real_playercpp module)
    cmake_parse_arguments(arg "REQUIRED" "" "" ${ARGN})
    set(required "")
    if(arg_REQUIRED)
        set(required REQUIRED)
    endif()
    pkg_check_modules(TOVRIN_REAL_PLAYERCPP ${required} QUIET IMPORTED_TARGET GLOBAL "${module}")
    if(TOVRIN_REAL_PLAYERCPP_FOUND)
        add_library(tovrin_real_playercpp INTERFACE)
        target_link_libraries(tovrin_real_playercpp INTERFACE PkgConfig::TOVRIN_REAL_PLAYERCPP)
        target_compile_definitions(tovrin_real_playercpp INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)
        set(TOVRIN_REAL_PLAYERCPP_LIBDIR "${TOVRIN_REAL_PLAYERCPP_LIBDIR}" PARENT_SCOPE)
    endif()
endfunction()

# The Player peer of the interop tests and benchmarks: TOVRIN_PLAYER_KIT (a cache path, by
# default ../shared/player-3.1 beside the source folder), a relocatable kit used where it
# is. Sets TOVRIN_INTEROP_KIT to the kit folder, or to "" when there is none, and, outside
# the system-player build (which made the target already), makes tovrin_real_playercpp
# from the kit's playerc++.pc or else from an installed playerc++.
function(tovrin_player_peer)
    get_filename_component(default_kit "${PROJECT_SOURCE_DIR}/../shared/player-3.1" ABSOLUTE)
    set(TOVRIN_PLAYER_KIT "${default_kit}" CACHE PATH
        "The relocatable Player kit the interop tests and benchmarks use as a peer")
    set(kit "")
    if(EXISTS "${TOVRIN_PLAYER_KIT}/bin/player-kit-server"
       AND EXISTS "${TOVRIN_PLAYER_KIT}/lib/pkgconfig/playerc++.pc")
        get_filename_component(kit "${TOVRIN_PLAYER_KIT}" REALPATH)
    endif()
    set(TOVRIN_INTEROP_KIT "${kit}" CACHE INTERNAL "The Player kit, or empty")

    if(TARGET tovrin_real_playercpp)
        return()
    endif()
    find_package(PkgConfig)
    if(NOT PKG_CONFIG_FOUND)
        return()
    endif()
    # The module is named by the path of the kit's .pc file, so that another kit (or the
    # installed library, by name) is looked up afresh; the kit's other .pc files sit
    # beside it.
    if(kit)
        tovrin_add_real_playercpp("${kit}/lib/pkgconfig/playerc++.pc")
    else()
        tovrin_add_real_playercpp(playerc++)
    endif()
endfunction()
