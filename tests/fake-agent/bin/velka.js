#!/usr/bin/env node
// Stand-in for the Velka CLI used by Sorvanti's tests. See ../README.md.
'use strict';
require('../lib/main.js').main(process.argv.slice(2));
