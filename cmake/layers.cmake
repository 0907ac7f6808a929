# Which module may link which: one row per module library under src/, lowest first. A row
# may name only modules whose rows come above it, so the table is the direction of use;
# tavrin_check_layering() fails the configure when a module links anything its row does not
# name, or has no row. Libraries from outside (Boost, gRPC, prometheus-cpp) are not rows.
# A new module: add its row below the modules it links (docs/ARCHITECTURE.md shows the same
# table).
tavrin_layer(tavrin_asio)
tavrin_layer(tavrin_commons)
tavrin_layer(tavrin_text)
tavrin_layer(tavrin_log)
tavrin_layer(tavrin_metrics)
tavrin_layer(tavrin_cidr       tavrin_text)
tavrin_layer(tavrin_json       tavrin_commons tavrin_text)
tavrin_layer(tavrin_trace      tavrin_text)
tavrin_layer(tavrin_tracing    tavrin_commons tavrin_json tavrin_metrics)
tavrin_layer(tavrin_configloader tavrin_commons tavrin_json tavrin_text)
tavrin_layer(tavrin_config     tavrin_commons tavrin_configloader tavrin_cidr tavrin_text)
tavrin_layer(tavrin_net        tavrin_commons tavrin_asio tavrin_text tavrin_log tavrin_trace tavrin_metrics)
tavrin_layer(tavrin_protocol   tavrin_commons tavrin_json)
tavrin_layer(tavrin_authenticator tavrin_net)
tavrin_layer(tavrin_server_grpc tavrin_commons tavrin_json tavrin_log tavrin_trace tavrin_metrics)
tavrin_layer(tavrin_pool       tavrin_commons tavrin_log tavrin_trace)
tavrin_layer(tavrin_pool_tls   tavrin_commons tavrin_log)
tavrin_layer(tavrin_jsonrpc    tavrin_commons tavrin_protocol tavrin_server_grpc tavrin_pool tavrin_pool_tls
                               tavrin_json tavrin_log tavrin_config tavrin_trace tavrin_metrics tavrin_text)
tavrin_layer(tavrin_message    tavrin_commons tavrin_protocol tavrin_json)
tavrin_layer(tavrin_options    tavrin_config tavrin_text tavrin_cidr tavrin_authenticator tavrin_tracing)
tavrin_layer(tavrin_server     tavrin_commons tavrin_options tavrin_protocol tavrin_net tavrin_asio
                               tavrin_message tavrin_json tavrin_log tavrin_metrics tavrin_tracing)
tavrin_layer(tavrin_admin      tavrin_net tavrin_metrics)
tavrin_layer(tavrin_auth       tavrin_commons tavrin_authenticator tavrin_net tavrin_protocol tavrin_config
                               tavrin_asio tavrin_json tavrin_log tavrin_metrics tavrin_text)
tavrin_layer(tavrin_drain      tavrin_commons tavrin_net tavrin_server tavrin_asio tavrin_log tavrin_metrics)
tavrin_layer(tavrin_push_broker tavrin_commons tavrin_json)
tavrin_layer(tavrin_push_redis tavrin_commons tavrin_push_broker tavrin_asio tavrin_log tavrin_pool_tls)
tavrin_layer(tavrin_topics_fleet tavrin_commons)
tavrin_layer(tavrin_topics_redis tavrin_commons tavrin_topics_fleet tavrin_push_redis tavrin_push_broker
                               tavrin_asio tavrin_log)
tavrin_layer(tavrin_push       tavrin_commons tavrin_push_broker tavrin_net tavrin_server tavrin_asio
                               tavrin_json tavrin_log tavrin_metrics tavrin_text)
tavrin_layer(tavrin_topics     tavrin_commons tavrin_topics_fleet tavrin_net tavrin_server
                               tavrin_protocol tavrin_push_broker tavrin_push tavrin_asio tavrin_json tavrin_log
                               tavrin_metrics tavrin_text)
