# The table classes of corvane::StoreTables, generated at build time from catalogue.json by
# tools/store_tables_gen.cpp: public headers under generated/store_tables/include (installed
# with the others), sources compiled into the corvane library.
include(GNUInstallDirs)

add_executable(corvane_store_tables_gen ${PROJECT_SOURCE_DIR}/tools/store_tables_gen.cpp)
target_link_libraries(corvane_store_tables_gen PRIVATE nlohmann_json::nlohmann_json corvane_warnings)

set(store_tables_catalogue ${CMAKE_CURRENT_LIST_DIR}/catalogue.json)
set(store_tables_dir ${PROJECT_BINARY_DIR}/generated/store_tables)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${store_tables_catalogue})

# The generated files are named after the tables: read their names here.
file(READ ${store_tables_catalogue} store_tables_json)
string(JSON store_tables_count LENGTH "${store_tables_json}" tables)
math(EXPR store_tables_last "${store_tables_count} - 1")
set(store_tables_outputs
  ${store_tables_dir}/include/corvane/store_tables/tables.hpp ${store_tables_dir}/src/catalogue.cpp)
foreach(i RANGE ${store_tables_last})
  string(JSON table GET "${store_tables_json}" tables ${i} name)
  list(APPEND store_tables_outputs
    ${store_tables_dir}/include/corvane/store_tables/${table}.hpp ${store_tables_dir}/src/${table}.cpp)
endforeach()

add_custom_command(OUTPUT ${store_tables_outputs}
  COMMAND corvane_store_tables_gen ${store_tables_catalogue} ${store_tables_dir}/include ${store_tables_dir}/src
  DEPENDS corvane_store_tables_gen ${store_tables_catalogue}
  COMMENT "Generating the table classes from catalogue.json"
  VERBATIM)

target_sources(corvane PRIVATE ${store_tables_outputs})
target_include_directories(corvane PUBLIC $<BUILD_INTERFACE:${store_tables_dir}/include>)
install(DIRECTORY ${store_tables_dir}/include/corvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
