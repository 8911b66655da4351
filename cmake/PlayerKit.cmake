# A relocatable Player kit (bin/, lib/, lib/pkgconfig/, include/, cfg/, share/), made usable
# from the build tree.
#
# Some copies of such a kit have lost their symbolic links on the way: lib/libplayerc++.so
# is then a short text file holding the name "libplayerc++.so.3.1" instead of a link to it,
# and neither the linker nor the dynamic loader can use it. tovrin_player_kit_usable()
# leaves a kit whose links are intact where it is; otherwise it copies the kit into the
# build tree once and turns each such name file back into the link it stands for. The
# kit's own run path ($ORIGIN/../lib) and its pkg-config files (prefix from their own
# place) then work from the copy.

# True when FILE is a short text file naming a sibling file: a link that lost itself.
function(_tovrin_is_lost_link file out)
    set(${out} FALSE PARENT_SCOPE)
    if(IS_SYMLINK "${file}" OR IS_DIRECTORY "${file}")
        return()
    endif()
    file(SIZE "${file}" size)
    if(size GREATER 255)
        return()
    endif()
    file(READ "${file}" name)
    get_filename_component(dir "${file}" DIRECTORY)
    if(name MATCHES "^[A-Za-z0-9_.+-]+$" AND EXISTS "${dir}/${name}")
        set(${out} TRUE PARENT_SCOPE)
    endif()
endfunction()

# Sets OUT to a folder holding KIT in usable form: KIT itself, or a mended copy in
# COPY_DIR.
function(tovrin_player_kit_usable kit copy_dir out)
    get_filename_component(kit "${kit}" REALPATH)
    file(GLOB libs "${kit}/lib/*.so*")
    set(lost "")
    foreach(lib IN LISTS libs)
        _tovrin_is_lost_link("${lib}" is_lost)
        if(is_lost)
            list(APPEND lost "${lib}")
        endif()
    endforeach()
    if(NOT lost)
        set(${out} "${kit}" PARENT_SCOPE)
        return()
    endif()

    # Copied afresh whenever the kit is another one or newer than the copy; never copied
    # over an existing copy, whose links would be written through.
    set(stamp "${copy_dir}/.tovrin-kit-source")
    file(TIMESTAMP "${kit}/lib" kit_time "%s" UTC)
    set(source "${kit} ${kit_time}")
    set(current "")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" current)
    endif()
    if(NOT current STREQUAL source)
        list(LENGTH lost count)
        message(STATUS "Player kit ${kit}: ${count} library links are plain name files; "
                       "using a mended copy in ${copy_dir}")
        file(REMOVE_RECURSE "${copy_dir}")
        file(MAKE_DIRECTORY "${copy_dir}")
        file(GLOB parts "${kit}/*")
        file(COPY ${parts} DESTINATION "${copy_dir}" USE_SOURCE_PERMISSIONS
             DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        foreach(lib IN LISTS lost)
            get_filename_component(name "${lib}" NAME)
            file(READ "${lib}" target)
            file(REMOVE "${copy_dir}/lib/${name}")
            file(CREATE_LINK "${target}" "${copy_dir}/lib/${name}" SYMBOLIC)
        endforeach()
        file(WRITE "${stamp}" "${source}")
    endif()
    set(${out} "${copy_dir}" PARENT_SCOPE)
endfunction()

# The Player peer of the interop tests and benchmarks: TOVRIN_PLAYER_KIT (a cache path, by
# default ../shared/player-3.1 beside the source folder). Sets TOVRIN_INTEROP_KIT to the
# usable kit folder, or to "" when there is none, and makes the INTERFACE target
# tovrin_real_playercpp for a real libplayerc++ when one is found: the library of a
# system-player build, else the kit's, else an installed one (pkg-config playerc++).
# Once per configure; later calls reuse the result.
macro(tovrin_player_peer)
    if(NOT TARGET tovrin_player_peer_done)
        add_custom_target(tovrin_player_peer_done)
        _tovrin_player_peer()
    endif()
endmacro()

function(_tovrin_player_peer)
    get_filename_component(default_kit "${PROJECT_SOURCE_DIR}/../shared/player-3.1" ABSOLUTE)
    set(TOVRIN_PLAYER_KIT "${default_kit}" CACHE PATH
        "The relocatable Player kit the interop tests and benchmarks use as a peer")
    set(kit "")
    if(EXISTS "${TOVRIN_PLAYER_KIT}/bin/player-kit-server"
       AND EXISTS "${TOVRIN_PLAYER_KIT}/lib/pkgconfig/playerc++.pc")
        tovrin_player_kit_usable("${TOVRIN_PLAYER_KIT}" "${PROJECT_BINARY_DIR}/player-kit" kit)
    endif()
    set(TOVRIN_INTEROP_KIT "${kit}" CACHE INTERNAL "The usable Player kit, or empty")

    if(TOVRIN_SYSTEM_PLAYER)
        add_library(tovrin_real_playercpp INTERFACE)
        target_link_libraries(tovrin_real_playercpp INTERFACE tovrin_player_client)
        return()
    endif()
    find_package(PkgConfig)
    if(NOT PKG_CONFIG_FOUND)
        return()
    endif()
    set(saved_path "$ENV{PKG_CONFIG_PATH}")
    if(kit)
        set(ENV{PKG_CONFIG_PATH} "${kit}/lib/pkgconfig")
    endif()
    # Looked up again at each configure: the kit may have come or gone.
    unset(__pkg_config_checked_TOVRIN_REAL_PLAYERCPP CACHE)
    pkg_check_modules(TOVRIN_REAL_PLAYERCPP QUIET IMPORTED_TARGET GLOBAL playerc++)
    set(ENV{PKG_CONFIG_PATH} "${saved_path}")
    if(TOVRIN_REAL_PLAYERCPP_FOUND)
        add_library(tovrin_real_playercpp INTERFACE)
        target_link_libraries(tovrin_real_playercpp INTERFACE PkgConfig::TOVRIN_REAL_PLAYERCPP)
        # libplayerc++'s headers use Boost.Bind's global placeholders.
        target_compile_definitions(tovrin_real_playercpp INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)
    endif()
endfunction()
