# The console's compiled-in pictures: one resource collection, tovrin.qrc, built into the
# OBJECT library tovrin_resources. rcc's generated code registers the collection from a
# static initialiser, before main runs, and unregisters it at exit; linking the object file
# itself (not an archive member nobody references) keeps that initialiser in the program.
#
# The entries are stored as the PNG bytes they are (--no-compress), in resource data format
# version 1.

# Versionless form, present in Qt 5.15 and Qt 6. rcc reads the file list from the .qrc
# itself and reruns when a picture changes.
qt_add_resources(TOVRIN_RESOURCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tovrin.qrc
    OPTIONS --no-compress --format-version 1)

add_library(tovrin_resources OBJECT ${TOVRIN_RESOURCE_SOURCES})
target_link_libraries(tovrin_resources PUBLIC Qt::Core)
set_target_properties(tovrin_resources PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)

# Redraws images/ from tools/make-images (not built by default).
get_filename_component(TOVRIN_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_subdirectory(${TOVRIN_SOURCE_ROOT}/tools/make-images ${CMAKE_BINARY_DIR}/tools/make-images)
