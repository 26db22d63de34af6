"use strict";
// The web app arrives in a later step; this placeholder keeps the file in place.
