# The interface: app/ is built by Vite into the build folder whenever its sources, its build
# set-up or its lock file change, and the result is embedded as the application's page
# (sorvanti::context::app_page()). There is no other way in: without app/node_modules
# (scripts/setup runs npm ci there) the build stops here.
find_program(NPM_PROGRAM npm)
set(APP_DIR ${PROJECT_SOURCE_DIR}/app)
set(APP_DIST ${CMAKE_BINARY_DIR}/app-dist)
if(NOT NPM_PROGRAM OR NOT EXISTS ${APP_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "The interface needs npm and app/node_modules: run scripts/setup")
endif()

file(GLOB_RECURSE APP_SOURCES CONFIGURE_DEPENDS ${APP_DIR}/src/* ${APP_DIR}/public/* ${APP_DIR}/build/*)
list(FILTER APP_SOURCES EXCLUDE REGEX "/src/ui/styles/generated/")
set(APP_INPUTS ${APP_SOURCES} ${APP_DIR}/index.html ${APP_DIR}/vite.config.ts ${APP_DIR}/tsconfig.json
  ${APP_DIR}/package.json ${APP_DIR}/package-lock.json)

add_custom_command(OUTPUT ${APP_DIST}/index.html
  COMMAND ${NPM_PROGRAM} run --silent build -- --outDir ${APP_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${APP_DIR}
  DEPENDS ${APP_INPUTS}
  COMMENT "Building the interface (vite)"
  VERBATIM)

fw_embed_page(sorvanti_app_page DIR ${APP_DIST} FUNCTION sorvanti::context::app_page DEPENDS ${APP_DIST}/index.html)
