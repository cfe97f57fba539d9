# Migration of older key-value store locations: its own small library and
# test, included from this folder's CMakeLists.txt.
add_library(vk_kvstore_migration ${CMAKE_CURRENT_LIST_DIR}/migration.cc)
target_link_libraries(vk_kvstore_migration PUBLIC vk_foundation)
vk_test(kvstore_migration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/migration_test.cc
  LIBS vk_kvstore_migration)
