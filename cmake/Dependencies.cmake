# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)

add_library(korvane_deps INTERFACE)
target_link_libraries(korvane_deps INTERFACE
  Threads::Threads Boost::headers nlohmann_json::nlohmann_json CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt)
# Mark every dependency's headers as system headers so -Werror ignores them.
foreach(dep Boost::headers nlohmann_json::nlohmann_json CURL::libcurl fmt::fmt)
  get_target_property(dirs ${dep} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    target_include_directories(korvane_deps SYSTEM INTERFACE ${dirs})
  endif()
endforeach()

# Layout store, archives, images. OpenCV is found component by component: the umbrella
# development package drags in far more than the three libraries we use.
find_package(SQLiteCpp REQUIRED)
find_package(libzip REQUIRED)
find_path(OpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(component core imgproc imgcodecs)
  find_library(OpenCV_${component}_LIBRARY opencv_${component} REQUIRED)
  list(APPEND KORVANE_OPENCV_LIBRARIES ${OpenCV_${component}_LIBRARY})
endforeach()

target_link_libraries(korvane_deps INTERFACE SQLiteCpp libzip::zip ${KORVANE_OPENCV_LIBRARIES})
target_include_directories(korvane_deps SYSTEM INTERFACE ${OpenCV_INCLUDE_DIR})
foreach(dep SQLiteCpp libzip::zip)
  get_target_property(dirs ${dep} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    target_include_directories(korvane_deps SYSTEM INTERFACE ${dirs})
  endif()
endforeach()
