# Puts the page files together in PAGE_DIR as the binary embeds them and --assets serves them:
# the files of SOURCE_DIR copied, and index.js joined from the parts in SOURCE_DIR/js.
# Run as: cmake -DSOURCE_DIR=<assets> -DPAGE_DIR=<dir> -P page_assets.cmake
#
# The parts are one script cut by concern; joined in this order inside one function they share
# its scope, as the single file did. The order matters only for what runs as the script loads:
# the Escape key's handler (dialogs) is added before the editor's keys, and main.js, which starts
# the page, comes last.
cmake_minimum_required(VERSION 3.25)
set(parts helpers icons dialogs auth listing rows viewer uploads uploader editor main)

file(GLOB present RELATIVE ${SOURCE_DIR}/js ${SOURCE_DIR}/js/*.js)
foreach(name IN LISTS present)
  string(REGEX REPLACE "\\.js$" "" part ${name})
  if(NOT part IN_LIST parts)
    message(FATAL_ERROR "assets/js/${name} is not in the list of parts in cmake/page_assets.cmake")
  endif()
endforeach()

string(JOIN ", " listed ${parts})
set(script "// The page script, joined at build time from its parts in assets/js/: edit those, not this.\n")
string(APPEND script "// The parts, in order: ${listed}.\n")
string(APPEND script "\"use strict\";\n\n(function () {\n")
foreach(part IN LISTS parts)
  if(NOT EXISTS ${SOURCE_DIR}/js/${part}.js)
    message(FATAL_ERROR "assets/js/${part}.js is missing")
  endif()
  file(READ ${SOURCE_DIR}/js/${part}.js text)
  string(APPEND script "\n// ---- ${part}.js\n\n${text}")
endforeach()
string(APPEND script "})();\n")

file(MAKE_DIRECTORY ${PAGE_DIR})
file(WRITE ${PAGE_DIR}/index.js "${script}")
file(GLOB files LIST_DIRECTORIES false ${SOURCE_DIR}/*)
if(EXISTS ${SOURCE_DIR}/index.js)
  message(FATAL_ERROR "assets/index.js is made from the parts in assets/js/: move its changes there")
endif()
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  file(COPY_FILE ${file} ${PAGE_DIR}/${name})
  # Newer than its source, so the build sees the step done.
  file(TOUCH_NOCREATE ${PAGE_DIR}/${name})
endforeach()
