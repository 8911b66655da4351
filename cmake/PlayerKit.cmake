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
