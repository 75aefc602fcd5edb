// Validates a Swagger 2.0 document (the path given) with a standard validator; exits 1 when invalid.
const SwaggerParser = require("@apidevtools/swagger-parser");
const fs = require("fs");
const doc = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
SwaggerParser.validate(doc)
  .then((api) => { console.log("valid", api.swagger, Object.keys(api.paths).length); })
  .catch((err) => { console.error(err.message); process.exit(1); });
