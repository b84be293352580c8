/*
 * Builds the program's one default endpoint set, once, from build-time values, with no test trust
 * anchor.
 */
#include "Endpoints.h"

#include "EndpointsConfig.h"

const TEndpoints& TEndpoints::Default()
{
    static const TEndpoints Endpoints{QStringLiteral(QUARVELLE_REPOSITORY_BASE),
                                      QStringLiteral(QUARVELLE_PRODUCT_IMAGE_FOLDER),
                                      QStringLiteral(QUARVELLE_UPDATE_URL), QString()};
    return Endpoints;
}
